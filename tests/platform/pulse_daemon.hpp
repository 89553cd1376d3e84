/*
 * Runs a real pulseaudio process as a child and controls it with the pactl program. start()
 * launches the child through spawn(), points PULSE_SERVER at its socket and returns only once the
 * server answers. From then on modules are loaded and unloaded through pactl(), while feed()
 * bypasses the server and writes audio straight into a source's FIFO. The destructor stops the
 * child and restores the variable. PULSE_SERVER belongs to the whole process, so daemons that
 * overlap must be destroyed in reverse order of their start.
 */
#pragma once
// A private PulseAudio daemon for one test program: its own runtime folder and socket,
// a null sink (whose monitor must never be listed), and virtual microphones fed from
// FIFOs (module-pipe-source), one fresh source per test so that no test hears what an
// earlier one left in a pipe. Clients find it through PULSE_SERVER, set while it lives.

#include "test_support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <spawn.h>
#include <span>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nuvra::platform::testing {

class PulseDaemon {
public:
    // Plain data that owns nothing: dropping a Source leaves its module loaded until unload() or
    // the end of the daemon. A module of -1 means that none was loaded.
    struct Source {
        std::string name;
        std::filesystem::path fifo;
        int module { -1 };
    };

    static bool installed()
    {
        return std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") == 0;
    }

    // Starts the daemon; nullopt (with the reason in *why) when it did not come up.
    static std::unique_ptr<PulseDaemon> start(std::string* why)
    {
        // The constructor is private, so make_unique cannot call it. If spawn() fails, the
        // destructor cleans up a child that is still running.
        auto daemon = std::unique_ptr<PulseDaemon>(new PulseDaemon());
        if (!daemon->spawn(why))
            return nullptr;
        return daemon;
    }

    ~PulseDaemon()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Allows about 2 s (200 times 10 ms) for a normal exit before SIGKILL. waitpid also
            // reaps the child, so no zombie is left behind.
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_had_server)
            ::setenv("PULSE_SERVER", m_old_server.c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }

    std::filesystem::path const& dir() const { return m_dir.path(); }

    // pactl with its arguments; its standard output, or nullopt when it failed.
    std::optional<std::string> pactl(std::string const& arguments) const
    {
        // The command inherits PULSE_SERVER and so reaches the daemon named there at that moment,
        // not necessarily the one this object started.
        std::string const command = fmt::format("pactl {} 2>/dev/null", arguments);
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return std::nullopt;
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        // An exit status other than 0 discards whatever was printed. Success without output gives
        // an empty string, which still counts as a value for unload() and set_default_source().
        if (::pclose(pipe) != 0)
            return std::nullopt;
        return out;
    }

    // A new virtual microphone. format: a PulseAudio sample format name ("s16le").
    std::optional<Source> add_pipe_source(std::string const& name, std::string const& format, unsigned rate, unsigned channels) const
    {
        Source source { name, m_dir.path() / (name + ".fifo"), -1 };
        auto out = pactl(fmt::format("load-module module-pipe-source source_name={} file={} format={} rate={} channels={}", name, source.fifo.string(), format, rate, channels));
        if (!out)
            return std::nullopt;
        // pactl prints the index of the loaded module, so "23\n" becomes 23, the number unload()
        // needs.
        source.module = std::atoi(out->c_str());
        return source;
    }

    bool unload(Source const& source) const { return pactl(fmt::format("unload-module {}", source.module)).has_value(); }
    bool set_default_source(std::string const& name) const { return pactl(fmt::format("set-default-source {}", name)).has_value(); }

    // Writes bytes into a source's FIFO without ever blocking for long: a full pipe is
    // retried until the deadline. Returns the bytes written.
    static std::size_t feed(std::filesystem::path const& fifo, std::span<std::byte const> bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open for
        // reading, so a source that is gone gives 0 instead of a hang.
        int const fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        auto const until = std::chrono::steady_clock::now() + deadline;
        std::size_t written = 0;
        while (written < bytes.size() && std::chrono::steady_clock::now() < until) {
            // A write may take only part of the data, so the next one resumes at the offset
            // reached. A full pipe gives EAGAIN and is tried again after 2 ms; other errors end
            // the loop with the count so far.
            ssize_t const n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
        return written;
    }

private:
    PulseDaemon() = default;

    bool spawn(std::string* why)
    {
        auto const dir = m_dir.path().string();
        // Staying in the foreground keeps m_pid the daemon's own pid, which kill and waitpid rely
        // on. -n skips the default startup script, so only the modules named here are loaded, and
        // the idle time of -1 stops the daemon from exiting between clients.
        std::vector<std::string> args {
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--log-target=stderr",
            "--log-level=error",
            fmt::format("--load=module-native-protocol-unix auth-anonymous=1 socket={}/native", dir),
            "--load=module-null-sink sink_name=out",
        };
        std::vector<std::string> env_strings { "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "XDG_CONFIG_HOME=" + dir };
        if (char const* path = std::getenv("PATH"))
            env_strings.push_back(std::string("PATH=") + path);
        // The pointers refer into args and env_strings, so both must be complete before this and
        // stay unchanged until the spawn. Each array ends with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto const log = dir + "/daemon.log";
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const rc = posix_spawnp(&m_pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            // posix_spawnp returns its error code instead of setting errno. The pid is reset so
            // that the destructor signals nothing.
            m_pid = -1;
            *why = fmt::format("cannot start pulseaudio: {}", std::strerror(rc));
            return false;
        }

        // The old address is saved before it is overwritten, and the new one is set before the
        // polling because pactl finds the daemon through it.
        if (char const* old = std::getenv("PULSE_SERVER")) {
            m_had_server = true;
            m_old_server = old;
        }
        ::setenv("PULSE_SERVER", fmt::format("unix:{}/native", dir).c_str(), 1);
        for (int i = 0; i < 200; ++i) {
            if (pactl("info"))
                return true;
            // A child that has already exited ends the wait early. Clearing m_pid keeps the
            // destructor from signalling a pid that is no longer ours.
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        *why = "the private pulseaudio daemon did not answer (see its log)";
        return false;
    }

    // Members are destroyed after the destructor body, so the folder with the socket and FIFOs
    // outlasts the daemon.
    nuvra::testing::TempDir m_dir { "nuvra-pulse" };
    pid_t m_pid { -1 };
    bool m_had_server { false };
    std::string m_old_server;
};

}
