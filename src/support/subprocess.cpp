/*
 * Starts a program with posix_spawn, drains its output through one pipe until end of file, then
 * reaps it. Reading comes before waiting because a child that fills the pipe blocks until someone
 * reads.
 */
#include "support/subprocess.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuvra::support {

std::expected<ProcessResult, std::string> run_process(std::vector<std::string> const& argv, std::size_t max_output)
{
    if (argv.empty())
        return std::unexpected(std::string("no program given"));
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies made
    // by dup2 below do not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environ);
    // The parent's write end must be closed after the spawn, or the read loop would never see end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        // posix_spawn returns its error number, so errno is not consulted.
        return std::unexpected(std::string(std::strerror(spawned)));
    }
    ProcessResult result;
    char buffer[4096];
    for (;;) {
        auto n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
        // Trimming only past twice the limit avoids shifting the buffer on every read. With 65536,
        // output grows beyond 131072 before being cut to its last 65536 bytes.
        if (result.output.size() > 2 * max_output)
            result.output.erase(0, result.output.size() - max_output);
    }
    ::close(out[0]);
    if (result.output.size() > max_output)
        result.output.erase(0, result.output.size() - max_output);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    else
        result.exit_status = WEXITSTATUS(status);
    return result;
}

}
