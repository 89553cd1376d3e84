/*
 * Decides by an exclusive file lock whether this process is the primary instance, and passes a
 * second start's arguments to the primary over a Unix socket. start() takes the lock and then
 * listens, or, when the lock is held, connects as a client and hands over. The client sends one
 * JSON message, ends its sending side and waits for a one-byte acknowledgement. The primary serves
 * clients on its own thread, which a pipe wakes when it has to stop. The socket file is touched
 * only while the lock is held, so bind and unlink never race with another primary.
 */
#include "host/single_instance.hpp"

#include "support/json.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace nuvra::host {

namespace {

// read_message tests this after each append, so exactly 65536 bytes still pass, and the text grows
// by at most one 4096-byte read beyond the limit.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr char kAck = 'k';

std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

// Owns one descriptor and closes it once; -1 stands for none. A move leaves the source empty, so
// ownership stays with a single object, and get() only lends the number.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        // Without this test a self-move would close the very descriptor it has to keep.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    [[nodiscard]] int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd { -1 };
};

std::expected<sockaddr_un, std::string> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    // sun_path must also hold the closing NUL: with Linux's 108 bytes a path of 107 fits, while
    // one of 108 is refused rather than cut to a different name.
    if (text.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("socket path {} is too long", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::expected<uid_t, std::string> peer_uid(int fd)
{
    // The kernel fills in these credentials, so the uid does not depend on anything the peer
    // sends.
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected(os_error(errno));
    return credentials.uid;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder below one second goes into microseconds: 1500 ms becomes tv_sec 1 and tv_usec
    // 500000. Zero in both fields would mean waiting without limit.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; the default SIGPIPE would end
        // the process. send may also take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes its side, capped.
std::expected<std::string, std::string> read_message(int fd)
{
    std::string message;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(os_error(errno));
        // Zero means the peer has shut down its sending side, which is the only end marker a
        // message has.
        if (n == 0)
            return message;
        message.append(buffer, static_cast<std::size_t>(n));
        if (message.size() > kMaxMessage)
            return std::unexpected(std::string("hand-over message too large"));
    }
}

// A token goes to the display server as one protocol string: short, printable.
constexpr std::size_t kMaxActivationToken = 1024;

bool usable_token(std::string_view token)
{
    if (token.empty() || token.size() > kMaxActivationToken)
        return false;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
    // comparison. As written they pass, while space, control characters and DEL are refused.
    return std::all_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

std::string encode(SecondLaunch const& launch)
{
    support::json::Json json = { { "args", launch.args }, { "cwd", launch.cwd } };
    if (usable_token(launch.activation_token))
        json["activation_token"] = launch.activation_token;
    return support::json::dump(json);
}

std::expected<SecondLaunch, std::string> decode(std::string_view text)
{
    auto json = NUVRA_TRY_VALUE(support::json::parse(text));
    SecondLaunch launch;
    auto cwd = NUVRA_TRY_VALUE(support::json::read_string(json, "cwd"));
    launch.cwd = std::move(cwd);
    auto const args = json.find("args");
    if (args == json.end() || !args->is_array())
        return std::unexpected(std::string("missing field `args`"));
    // One entry that is not a string refuses the whole message, because skipping it would hand
    // over a different command line.
    for (auto const& arg : *args) {
        if (!arg.is_string())
            return std::unexpected(std::string("invalid argument"));
        launch.args.push_back(arg.get<std::string>());
    }
    // Optional: a start from a terminal has none. One not usable is dropped, not refused.
    auto const token = json.find("activation_token");
    if (token != json.end() && token->is_string() && usable_token(token->get_ref<std::string const&>()))
        launch.activation_token = token->get<std::string>();
    return launch;
}

// A second start: reach the running instance and hand `self` over. Returns the detail.
std::string hand_over(SingleInstanceOptions const& options, SecondLaunch const& self)
{
    auto address = socket_address(options.paths.socket);
    if (!address)
        return address.error();
    auto deadline = std::chrono::steady_clock::now() + options.connect_window;
    UniqueFd fd;
    for (;;) {
        // Each attempt gets a new socket, since the state of a socket after a failed connect is
        // not portable. The assignment closes the previous one.
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return fmt::format("socket: {}", os_error(errno));
        if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof(*address)) == 0)
            break;
        int error = errno;
        // The running instance may hold the lock but not be listening yet.
        bool transient = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;
        // The deadline is tested after the attempt, so even a zero window gives one try. The
        // default 1000 ms with pauses of 25 ms allows about 40.
        if (!transient || std::chrono::steady_clock::now() >= deadline)
            return fmt::format("connect: {}", os_error(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto uid = peer_uid(fd.get());
    if (!uid)
        return fmt::format("peer credentials: {}", uid.error());
    if (*uid != ::getuid())
        return fmt::format("the socket is served by another user (uid {})", *uid);
    set_timeouts(fd.get(), options.io_timeout);
    // SHUT_WR ends the message but leaves the receiving direction open for the acknowledgement.
    // Without it the primary would sit in recv until its timeout and drop the message.
    if (!write_all(fd.get(), encode(self)) || ::shutdown(fd.get(), SHUT_WR) != 0)
        return fmt::format("send: {}", os_error(errno));
    char ack = 0;
    ssize_t n = ::recv(fd.get(), &ack, 1, 0);
    // recv gives 0 when the primary closed the connection without answering, as it does for a
    // message it cannot decode, and -1 on a timeout.
    if (n != 1 || ack != kAck)
        return "the running instance did not confirm the hand-over";
    return "handed over";
}

}

std::string activation_token_from_environment()
{
    // An unusable value in the first variable does not end the search; the second is still tried.
    for (char const* name : { "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID" })
        if (char const* value = std::getenv(name); value && usable_token(value))
            return value;
    return {};
}

SingleInstancePaths single_instance_paths(std::string_view identifier)
{
    std::string base(identifier);
    for (auto& c : base)
        if (c == '.' || c == '-')
            c = '_';
    base += "_si";
    // The runtime dir counts only when it is what it should be: our own private folder.
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info { };
    // The mask 0022 selects write permission for group and others: 0700 passes, while 0770 leaves
    // 0020 and falls through to /tmp.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 0022) == 0) {
        std::filesystem::path dir(runtime);
        return { dir / (base + ".lock"), dir / (base + ".sock") };
    }
    // Shared /tmp: the lock is per user so another user's file can never decide for us.
    std::filesystem::path tmp("/tmp");
    return { tmp / fmt::format("{}.{}.lock", base, ::getuid()), tmp / (base + ".sock") };
}

// Everything a primary holds. The listener thread uses options, the callback and the descriptors
// without a mutex, so they may change only while that thread is not running; stopping is atomic
// because it is set while the thread runs.
struct SingleInstance::Impl {
    SingleInstanceOptions options;
    OnSecondLaunch on_second_launch;
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::thread thread;
    std::atomic<bool> stopping { false };
    dev_t socket_dev {};
    ino_t socket_ino {};
    bool released { false };

    std::string listen();
    void serve();
    void serve_one(int fd);
};

std::string SingleInstance::Impl::listen()
{
    auto const& path = options.paths.socket;
    auto address = socket_address(path);
    if (!address)
        return address.error();

    // We hold the lock, so a socket file here is left over from an instance that died.
    struct stat existing { };
    // lstat looks at the directory entry itself, so a symbolic link is judged by its own owner and
    // not by its target's.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (existing.st_uid != ::getuid())
            return fmt::format("{} belongs to another user; second starts cannot reach this instance", path.native());
        if (::unlink(path.c_str()) != 0)
            return fmt::format("cannot remove stale {}: {}", path.native(), os_error(errno));
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fmt::format("socket: {}", os_error(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof(*address)) != 0)
        return fmt::format("bind {}: {}", path.native(), os_error(errno));
    // Peers are checked by uid as well, so the short window before chmod is harmless.
    if (::chmod(path.c_str(), 0600) != 0) {
        // errno is saved first because the unlink below may overwrite it. The later failure
        // branches do the same.
        int error = errno;
        ::unlink(path.c_str());
        return fmt::format("chmod {}: {}", path.native(), os_error(error));
    }
    struct stat bound { };
    // Device and inode identify the file bound here, so release() can tell it from another one
    // created later under the same path.
    if (::stat(path.c_str(), &bound) == 0) {
        socket_dev = bound.st_dev;
        socket_ino = bound.st_ino;
    }
    if (::listen(fd.get(), 8) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return fmt::format("listen: {}", os_error(error));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return fmt::format("pipe: {}", os_error(error));
    }
    // The members are set only once every step has succeeded, so after a failure the listener
    // stays empty and no thread runs. On a second call the new pipe also replaces the old one,
    // whose unread wake byte would stop the new thread at once. The thread starts last because
    // serve() reads these members.
    wake_read = UniqueFd(pipe_fds[0]);
    wake_write = UniqueFd(pipe_fds[1]);
    listener = std::move(fd);
    thread = std::thread([this] { serve(); });
    return {};
}

void SingleInstance::Impl::serve()
{
    while (!stopping.load()) {
        // The wait has no timeout, so setting the stop flag alone would not end it; the second
        // entry lets a byte in the pipe do so.
        pollfd fds[2] = { { listener.get(), POLLIN, 0 }, { wake_read.get(), POLLIN, 0 } };
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || stopping.load())
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // do not spin while out of descriptors
            continue;
        }
        // Clients are served one after another on this thread, so a slow callback delays the next
        // hand-over and its acknowledgement.
        serve_one(client.get());
    }
}

void SingleInstance::Impl::serve_one(int fd)
{
    auto uid = peer_uid(fd);
    if (!uid || *uid != ::getuid())
        return; // another user: say nothing, do nothing
    set_timeouts(fd, options.io_timeout);
    auto message = read_message(fd);
    if (!message)
        return;
    auto launch = decode(*message);
    if (!launch)
        return;
    // The acknowledgement goes out before the callback runs, so the second start does not wait for
    // the callback. To that process "handed over" means received and decoded, not acted upon. The
    // launch is delivered even if the acknowledgement cannot be sent.
    char ack = kAck;
    (void)write_all(fd, std::string_view(&ack, 1));
    if (on_second_launch)
        on_second_launch(std::move(*launch));
}

std::expected<SingleInstance::Outcome, std::string> SingleInstance::start(
    SingleInstanceOptions const& options, SecondLaunch const& self, OnSecondLaunch on_second_launch)
{
    auto const& lock_path = options.paths.lock;
    // O_NOFOLLOW refuses a symbolic link as the lock file. O_CLOEXEC keeps the descriptor out of
    // executed programs, which would otherwise go on holding the lock after this process ended.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return std::unexpected(fmt::format("cannot open the single-instance lock {}: {}", lock_path.native(), os_error(errno)));
    struct stat info { };
    // Inspecting the open descriptor rather than the path ensures that the file checked is the
    // file locked below.
    if (::fstat(lock.get(), &info) != 0)
        return std::unexpected(fmt::format("cannot inspect {}: {}", lock_path.native(), os_error(errno)));
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0022) != 0)
        return std::unexpected(fmt::format("the single-instance lock {} is not a private file of this user", lock_path.native()));

    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // EWOULDBLOCK means another open of the file holds the lock. The role is Secondary
        // whatever becomes of the hand-over; its result only fills the detail.
        if (errno == EWOULDBLOCK)
            return Outcome { Role::Secondary, nullptr, hand_over(options, self) };
        return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.native(), os_error(errno)));
    }

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->on_second_launch = std::move(on_second_launch);
    impl->lock = std::move(lock);
    // The lock has already moved into impl, so a failure to listen still yields a Primary; it
    // merely lacks a listener, and the text says why.
    std::string detail = impl->listen();
    return Outcome { Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))), std::move(detail) };
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::listening() const { return m_impl && !m_impl->released && static_cast<bool>(m_impl->listener); }

void SingleInstance::release()
{
    if (!m_impl || m_impl->released)
        return;
    m_impl->released = true;
    // The flag is set before the wake byte so the thread sees it whichever way it wakes. join()
    // then waits for a hand-over in progress, including its callback, so the callback must not
    // call release() itself: a thread cannot join itself.
    if (m_impl->thread.joinable()) {
        m_impl->stopping.store(true);
        char wake = 1;
        (void)!::write(m_impl->wake_write.get(), &wake, 1);
        m_impl->thread.join();
    }
    if (m_impl->listener) {
        // Remove the socket only if it is still the one we bound.
        struct stat now { };
        auto const& path = m_impl->options.paths.socket;
        // The lock is still held here and is given up last, so no new primary can be binding this
        // path during the check and the unlink.
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == m_impl->socket_dev && now.st_ino == m_impl->socket_ino)
            ::unlink(path.c_str());
        m_impl->listener.reset();
    }
    // The descriptor stays open (close-on-exec) so reacquire() can lock it again.
    ::flock(m_impl->lock.get(), LOCK_UN);
}

std::expected<std::string, std::string> SingleInstance::reacquire()
{
    if (!m_impl || !m_impl->lock)
        return std::unexpected(std::string("no single-instance lock to take back"));
    if (!m_impl->released)
        return std::string();
    auto const& lock_path = m_impl->options.paths.lock;
    // This locks the descriptor kept open by release(), so the file is neither reopened nor
    // inspected again. LOCK_NB makes a lost race an error instead of a wait.
    while (::flock(m_impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(fmt::format("another instance took {} meanwhile", lock_path.native()));
        return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.native(), os_error(errno)));
    }
    m_impl->released = false;
    // The flag has to be cleared before listen() starts a thread, because serve() tests it first
    // and would return at once.
    m_impl->stopping.store(false);
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    return m_impl->listen();
}

}
