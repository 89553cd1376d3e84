/*
 * Checks that one process per lock file becomes the instance and that later starts pass their
 * launch data to it over a Unix socket and end. The tests keep the first instance in the test
 * process and fork children for competing starts, which report back through exit codes. The lock
 * decides the role and the socket carries the hand-over, so some tests hold or spoil one without
 * the other. Hand-overs arrive through a callback, so the tests wait for them instead of reading
 * at once.
 */
#include "host/single_instance.hpp"
#include "test_support/temp_dir.hpp"

#include <condition_variable>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nuvra;
using host::SingleInstance;

namespace {

// Hand-overs the primary received, awaitable.
struct Received {
    // The callback and wait_for both hold this while they touch launches.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<host::SecondLaunch> launches;

    // The returned function keeps a pointer to this object, so the object must outlive the
    // instance that calls it. The tests declare it before the instance, which makes it the later
    // one to be destroyed.
    SingleInstance::OnSecondLaunch callback()
    {
        return [this](host::SecondLaunch launch) {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(launch));
            cv.notify_all();
        };
    }
    // Counts hand-overs since construction, not since the call, so a second one is awaited with 2.
    // The predicate also covers one that arrived before the wait began. Returns false when the
    // time runs out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return launches.size() >= count; });
    }
};

struct SingleInstanceTest : ::testing::Test {
    nuvra::testing::TempDir dir { "nuvra-si" };
    host::SingleInstanceOptions options;

    SingleInstanceTest()
    {
        // Both paths lie in this test's own folder, so neither a running application nor another
        // test can hold the lock.
        options.paths = { dir.path() / "app_si.lock", dir.path() / "app_si.sock" };
        // Short limits keep starts that get no answer from slowing the run.
        options.connect_window = std::chrono::milliseconds(300);
        options.io_timeout = std::chrono::milliseconds(1000);
    }

    // Runs fn in a child process and returns its exit status (-1 when it did not exit).
    template<typename Fn>
    static int in_child(Fn fn)
    {
        pid_t pid = ::fork();
        // _exit skips exit handlers and the destructors of the copied fixture, so the child does
        // not delete the folder the parent still uses.
        if (pid == 0)
            ::_exit(fn());
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status; -1 keeps it apart from the codes the
        // children return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A second start in another process: its exit status is 0 for "secondary", 1 for
    // "became primary", 2 for an error; 3 when `must_hand_over` and the hand-over failed.
    int second_start(bool must_hand_over, std::string const& activation_token = {})
    {
        return in_child([&] {
            auto outcome
                = SingleInstance::start(options, host::SecondLaunch { { "nuvra-desktop", "--x" }, "/some/cwd", activation_token }, nullptr);
            if (!outcome)
                return 2;
            // The role is checked before the detail, because a start that became primary has an
            // empty detail and would otherwise be reported as a failed hand-over.
            if (outcome->role == SingleInstance::Role::Primary)
                return 1;
            if (must_hand_over && outcome->detail != "handed over")
                return 3;
            return 0;
        });
    }
};

}

TEST(SingleInstancePaths, APrivateRuntimeDirElseTmpWithAPerUserLock)
{
    nuvra::testing::TempDir runtime("nuvra-runtime");
    ::chmod(runtime.path().c_str(), 0700);
    {
        nuvra::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
        // Dots in the identifier become underscores, and the second half of the test shows the
        // same for a hyphen. In a private runtime folder the lock needs no user id in its name.
        auto paths = host::single_instance_paths("app.mynuvra.desktop");
        EXPECT_EQ(paths.socket, runtime.path() / "app_mynuvra_desktop_si.sock");
        EXPECT_EQ(paths.lock, runtime.path() / "app_mynuvra_desktop_si.lock");
    }
    // This folder exists and is absolute, but its mode 0777 lets others write to it, so it must
    // not be used as the runtime folder.
    nuvra::testing::TempDir shared("nuvra-shared");
    ::chmod(shared.path().c_str(), 0777);
    auto missing = (runtime.path() / "missing").string();
    auto uid = std::to_string(::getuid());
    // Unset, empty, relative, missing and shared values all lead to the same fallback.
    for (char const* value : { static_cast<char const*>(nullptr), "", "relative/dir", missing.c_str(), shared.path().c_str() }) {
        SCOPED_TRACE(value ? value : "unset");
        nuvra::testing::ScopedEnv env("XDG_RUNTIME_DIR", value);
        auto paths = host::single_instance_paths("app.my-nuvra.desktop");
        // In `/tmp` the lock name carries the user id, so two users do not compete for one lock
        // file; the socket name carries none.
        EXPECT_EQ(paths.socket, "/tmp/app_my_nuvra_desktop_si.sock");
        EXPECT_EQ(paths.lock, "/tmp/app_my_nuvra_desktop_si." + uid + ".lock");
    }
}

TEST_F(SingleInstanceTest, ASecondStartHandsOverAndEnds)
{
    Received received;
    auto first = SingleInstance::start(options, {}, received.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->role, SingleInstance::Role::Primary);
    EXPECT_EQ(first->detail, "");
    EXPECT_TRUE(first->primary->listening());

    struct stat info { };
    ASSERT_EQ(::stat(options.paths.socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Access to the socket is limited to its owner, whatever the umask of the test run.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(second_start(/*must_hand_over=*/true), 0);
    // The child's exit does not prove that the callback has already run here, so the test waits.
    // ASSERT stops the test before launches[0] would be read from an empty vector.
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.launches[0].args, (std::vector<std::string> { "nuvra-desktop", "--x" }));
    EXPECT_EQ(received.launches[0].cwd, "/some/cwd");

    // A second hand-over shows that the listener keeps serving after the first.
    EXPECT_EQ(second_start(true), 0);
    EXPECT_TRUE(received.wait_for(2));
}

TEST_F(SingleInstanceTest, TheLaunchingTokenGoesAlongAndAnUnusableOneIsDropped)
{
    Received received;
    auto first = SingleInstance::start(options, {}, received.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    struct Case {
        char const* name;
        std::string sent;
        std::string received;
    };
    // A token with a line break, a space or 1025 characters arrives as an empty one. The launch
    // itself still counts, which the unchanged working folder shows.
    Case const cases[] = {
        { "a Wayland token", "55a081b5cb1567bf678029600d7a3886", "55a081b5cb1567bf678029600d7a3886" },
        { "an X11 startup id", "nuvra-4242-host-nuvra-desktop-0_TIME123456", "nuvra-4242-host-nuvra-desktop-0_TIME123456" },
        { "none", "", "" },
        { "a line break", "abc\ndef", "" },
        { "a space", "abc def", "" },
        { "too long for the display server", std::string(1025, 'a'), "" },
    };
    std::size_t count = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(second_start(/*must_hand_over=*/true, c.sent), 0);
        // The count rises with each case because the instance stays the same and launches is not
        // cleared. With one child at a time, back() is the launch of the current case.
        ASSERT_TRUE(received.wait_for(++count));
        EXPECT_EQ(received.launches.back().activation_token, c.received);
        EXPECT_EQ(received.launches.back().cwd, "/some/cwd");
    }
}

TEST(ActivationToken, TheWaylandTokenElseTheStartupIdOfTheEnvironment)
{
    {
        // With both variables set the Wayland one wins; the later blocks unset it to reach the X11
        // id and then leave nothing usable. Each scope ends before the next sets its own values.
        nuvra::testing::ScopedEnv wayland("XDG_ACTIVATION_TOKEN", "wayland-token");
        nuvra::testing::ScopedEnv x11("DESKTOP_STARTUP_ID", "x11-id_TIME1");
        EXPECT_EQ(host::activation_token_from_environment(), "wayland-token");
    }
    {
        nuvra::testing::ScopedEnv wayland("XDG_ACTIVATION_TOKEN", nullptr);
        nuvra::testing::ScopedEnv x11("DESKTOP_STARTUP_ID", "x11-id_TIME1");
        EXPECT_EQ(host::activation_token_from_environment(), "x11-id_TIME1");
    }
    {
        nuvra::testing::ScopedEnv wayland("XDG_ACTIVATION_TOKEN", "");
        nuvra::testing::ScopedEnv x11("DESKTOP_STARTUP_ID", nullptr);
        EXPECT_EQ(host::activation_token_from_environment(), "");
    }
}

TEST_F(SingleInstanceTest, ReleaseRemovesTheSocketAndFreesTheLock)
{
    auto first = SingleInstance::start(options, {}, nullptr);
    ASSERT_TRUE(first.has_value());
    first->primary->release();
    first->primary->release(); // idempotent
    EXPECT_FALSE(std::filesystem::exists(options.paths.socket));
    EXPECT_TRUE(std::filesystem::exists(options.paths.lock)); // the lock file stays; only its lock goes
    // Status 1 means the child became primary, which proves that the lock is free and that the
    // remaining file does not block a start.
    EXPECT_EQ(second_start(false), 1);
}

TEST_F(SingleInstanceTest, AFailedRestartTakesTheLockBackAndListensAgain)
{
    Received received;
    auto first = SingleInstance::start(options, {}, received.callback());
    ASSERT_TRUE(first.has_value());
    auto& instance = *first->primary;
    // Reacquiring while the lock is still held succeeds and changes nothing.
    auto still_held = instance.reacquire();
    ASSERT_TRUE(still_held.has_value()) << still_held.error();
    EXPECT_EQ(*still_held, "");

    // Released for an exec that then failed: this process stays the instance.
    instance.release();
    auto back = instance.reacquire();
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, "");
    EXPECT_TRUE(instance.listening());
    EXPECT_EQ(second_start(/*must_hand_over=*/true), 0);
    EXPECT_TRUE(received.wait_for(1));

    // Another process took the lock in between: reported, and it stays theirs.
    instance.release();
    // flock belongs to the open file description, so this separate open conflicts with the
    // instance just as another process would. O_CREAT is not needed, because release leaves the
    // lock file in place.
    int holder = ::open(options.paths.lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto taken = instance.reacquire();
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().find("another instance took"), std::string::npos) << taken.error();
    // Without the lock the instance must not listen, or two processes could accept hand-overs.
    EXPECT_FALSE(instance.listening());
    ::close(holder);
}

TEST_F(SingleInstanceTest, AStaleSocketFileDoesNotBlockStart)
{
    // A crashed instance leaves its bound socket file behind with nobody listening.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path must fit sun_path with its terminator, 108 bytes on Linux, so the test folder's
        // path has to stay short.
        std::strcpy(address.sun_path, options.paths.socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    // Closing a bound Unix socket does not remove its file, which is what this test relies on.
    ASSERT_TRUE(std::filesystem::exists(options.paths.socket));
    Received received;
    auto first = SingleInstance::start(options, {}, received.callback());
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->role, SingleInstance::Role::Primary);
    EXPECT_EQ(first->detail, "");
    // A successful hand-over proves that the stale file was replaced by a socket with a listener,
    // not merely tolerated.
    EXPECT_EQ(second_start(true), 0);
    EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceTest, AFailedHandOverStillEndsTheSecondStart)
{
    // The lock is held (as by an instance whose listener is gone) and nothing answers.
    int holder = ::open(options.paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    // The lock is held through a separate descriptor and no socket exists, so the start below can
    // neither become primary nor reach anyone.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto outcome = SingleInstance::start(options, {}, nullptr);
    ASSERT_TRUE(outcome.has_value());
    // A failed hand-over is a normal outcome and not an error: the role is still secondary, there
    // is no primary object, and the detail says something other than success.
    EXPECT_EQ(outcome->role, SingleInstance::Role::Secondary);
    EXPECT_NE(outcome->detail, "handed over");
    EXPECT_EQ(outcome->primary, nullptr);
    // The child does not insist on the hand-over, so being secondary is enough for status 0.
    EXPECT_EQ(second_start(false), 0);
    ::close(holder);
}

TEST_F(SingleInstanceTest, SimultaneousStartsLeaveExactlyOneInstance)
{
    constexpr int kStarts = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i) {
        // in_child waits for its child and would run the starts one after another, so the children
        // are forked here and collected later.
        pid_t pid = ::fork();
        if (pid == 0) {
            auto outcome = SingleInstance::start(options, {}, nullptr);
            if (!outcome)
                ::_exit(2);
            // Exit codes tell the outcomes apart: 10 for the instance, 0 for a secondary, 2 for an
            // error. The winner holds the lock for 600 ms, longer than the 300 ms connect window,
            // so a slightly later start still finds it taken.
            if (outcome->role == SingleInstance::Role::Primary) {
                std::this_thread::sleep_for(std::chrono::milliseconds(600)); // outlive the others' attempts
                outcome->primary->release();
                ::_exit(10);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int primaries = 0;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 10) << code;
        primaries += code == 10 ? 1 : 0;
    }
    // With six starts the expected result is one 10 and five 0s. Two primaries would mean the lock
    // was shared, none that the starts blocked each other.
    EXPECT_EQ(primaries, 1);
}

TEST_F(SingleInstanceTest, ALockFileThatIsNotOursIsRefused)
{
    // The link's target does not exist, so an open that followed the link could create a file
    // elsewhere. The start must fail with an error instead of taking a role.
    std::filesystem::create_symlink(dir.path() / "elsewhere", options.paths.lock);
    auto outcome = SingleInstance::start(options, {}, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("single-instance lock"), std::string::npos) << outcome.error();
    std::filesystem::remove(options.paths.lock);

    // The mode given to open is reduced by the umask, so fchmod then sets exactly 0666.
    int fd = ::open(options.paths.lock.c_str(), O_RDWR | O_CREAT, 0666);
    ::fchmod(fd, 0666);
    ::close(fd);
    outcome = SingleInstance::start(options, {}, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("not a private file"), std::string::npos) << outcome.error();
}

// Needs root to act as a second user.
TEST_F(SingleInstanceTest, PeersOfAnotherUserAreIgnoredOnBothSides)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another uid";
    // The folder is opened to everyone next, because the other user must reach the socket in it
    // and later put a new one there.
    constexpr uid_t kOther = 65534;
    ::chmod(dir.path().c_str(), 0777);

    // Server side: a stranger reaching the socket gets no hand-over accepted.
    Received received;
    auto first = SingleInstance::start(options, {}, received.callback());
    ASSERT_TRUE(first.has_value());
    ::chmod(options.paths.socket.c_str(), 0666); // let the stranger connect at all
    int stranger = in_child([&] {
        // The group has to change first: once the user id is no longer root, setgid would be
        // refused. Codes 9 and 8 mark a failed setup, so they cannot pass for the expected 0.
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            return 9;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, options.paths.socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return 8;
        // The message is well formed, so a refusal must come from who sends it. MSG_NOSIGNAL turns
        // a closed connection into an error return instead of a signal. Shutting down the sending
        // side marks the end of the message but still lets the child read an answer.
        std::string message = R"({"args":[],"cwd":"/"})";
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        return ::read(fd, &ack, 1) == 1 ? 1 : 0; // no confirmation expected
    });
    EXPECT_EQ(stranger, 0);
    // This wait is meant to run out: 200 ms without a launch is the success case.
    EXPECT_FALSE(received.wait_for(1, std::chrono::milliseconds(200)));
    first->primary->release();

    // Client side: a socket served by a stranger is not handed anything.
    int ready[2];
    // The child writes one byte into this pipe after it listens and has opened the socket's mode,
    // so the parent does not start too early.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t server = ::fork();
    if (server == 0) {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            ::_exit(9);
        std::filesystem::remove(options.paths.socket);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, options.paths.socket.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0)
            ::_exit(7);
        ::chmod(options.paths.socket.c_str(), 0666);
        (void)!::write(ready[1], "r", 1);
        // The child blocks here until the start below connects. A read of zero bytes means the
        // client closed without sending, which gives status 0.
        int client = ::accept(fd, nullptr, nullptr);
        char byte = 0;
        ::_exit(::read(client, &byte, 1) > 0 ? 1 : 0); // anything received is a leak
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    // With the lock taken, the start cannot become primary and has to try the stranger's socket.
    int holder = ::open(options.paths.lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto outcome = SingleInstance::start(options, {}, nullptr);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->role, SingleInstance::Role::Secondary);
    EXPECT_NE(outcome->detail.find("another user"), std::string::npos) << outcome->detail;
    int status = 0;
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // The detail text alone would not prove that nothing was sent; the serving child confirms it
    // from its own side.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(holder);
    ::close(ready[0]);
    ::close(ready[1]);
}
