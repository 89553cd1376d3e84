#pragma once
// One running instance per user. An exclusive flock on a lock file decides which process
// runs; a Unix socket beside it carries the hand-over from a second start. The socket file
// is 0600, both ends check the peer's uid (SO_PEERCRED), and a stale socket file left by a
// crash is unlinked by the next instance. A second start always ends (exit status 0),
// even when its hand-over fails: two instances never run at once.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::host {

// What a second start hands over.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
    // The token the desktop gave the second start to bring a window forward with
    // (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11); empty when it gave none.
    // The running instance presents its window with it: on Wayland a window comes forward
    // only with such a token. One that is too long or holds a control character is dropped.
    std::string activation_token;
};

// The launching token in this process's environment: XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID; empty when neither is set or the value is not a usable token.
[[nodiscard]] std::string activation_token_from_environment();

struct SingleInstancePaths {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// For identifier "app.mynuvra.desktop" the base name is "app_mynuvra_desktop_si" ('.' and
// '-' become '_'). In $XDG_RUNTIME_DIR (when it is an absolute path to an existing folder
// of this user that nobody else may write): <base>.sock and <base>.lock. Otherwise
// /tmp/<base>.sock and /tmp/<base>.<uid>.lock.
[[nodiscard]] SingleInstancePaths single_instance_paths(std::string_view identifier);

struct SingleInstanceOptions {
    SingleInstancePaths paths;
    // How long a second start keeps trying to reach a running instance that is still
    // setting up its socket.
    std::chrono::milliseconds connect_window { 1000 };
    // How long either side waits for the other's bytes.
    std::chrono::milliseconds io_timeout { 2000 };
};

class SingleInstance {
public:
    // Called on the listener thread for each accepted hand-over; post real work elsewhere.
    using OnSecondLaunch = std::function<void(SecondLaunch)>;

    enum class Role { Primary,
        Secondary };
    struct Outcome {
        Role role;
        std::unique_ptr<SingleInstance> primary; // the held lock and listener (Primary only)
        // Secondary: "handed over", or why the hand-over failed. Primary: empty, or why no
        // hand-over listener runs (the lock still makes this the only instance).
        std::string detail;
    };

    // Takes the lock and listens, or hands `self` over to the instance that holds it.
    // Error: the lock file cannot be opened, is not this user's private regular file, or
    // cannot be locked for another reason than being held.
    [[nodiscard]] static std::expected<Outcome, std::string> start(
        SingleInstanceOptions const& options, SecondLaunch const& self, OnSecondLaunch on_second_launch);

    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Stops listening, removes the socket file (when it is still ours) and releases the
    // lock. Idempotent. A restart calls it before exec so the new process becomes primary.
    void release();

    // Takes the lock back after release() and listens again: for a restart whose exec
    // failed, so this process stays the one instance. Nothing to do when still held.
    // Value: empty, or why no hand-over listener runs. Error: another process took the lock
    // meanwhile, or the lock could not be taken.
    [[nodiscard]] std::expected<std::string, std::string> reacquire();

    [[nodiscard]] bool listening() const;

private:
    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}
