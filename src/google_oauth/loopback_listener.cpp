/*
 * Receives the browser's redirect on a loopback port and answers it with a page. Binding picks the
 * port and fixes the address; each wait then builds a short-lived object that runs the accept loop
 * and the open connections as asynchronous handlers on the calling thread. A connection moves from
 * reading to answering to closed, and the first one closed with a code or a denial sets the
 * outcome that ends the loop. Handlers share the list of open connections and a closing flag, and
 * cleanup runs the remaining handlers out before the wait object is destroyed.
 */
#include "google_oauth/loopback_listener.hpp"

#include "support/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace nuvra::google_oauth {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool is_loopback(asio::ip::address const& address)
{
    if (address.is_v4())
        return (address.to_v4().to_uint() >> 24) == 127;
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        // A mapped IPv4 address has to be unwrapped first, because the IPv6 test accepts only ::1.
        if (v6.is_v4_mapped())
            return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
        return v6.is_loopback();
    }
    return false;
}

enum class AcceptFailure { Transient,
    Exhausted,
    Fatal };

// Errors that a browser's speculative connections or a short fd shortage produce; they
// must not end a sign-in.
AcceptFailure classify_accept_error(boost::system::error_code const& ec)
{
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::would_block
        || ec == asio::error::try_again || ec.value() == EPROTO || ec == asio::error::connection_reset)
        return AcceptFailure::Transient;
    // Descriptors or memory have run out, so an immediate retry would most likely fail again;
    // accept() pauses first for this class.
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space
        || ec == asio::error::no_memory)
        return AcceptFailure::Exhausted;
    return AcceptFailure::Fatal;
}

}

LoopbackListener::LoopbackListener(ListenerLimits limits)
    : m_limits(limits)
    , m_acceptor(m_io)
{
}

LoopbackListener::~LoopbackListener() { close(); }

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::bind(ListenerLimits limits)
{
    // The constructor is private, which rules out make_unique. On an early return the unique_ptr
    // destroys the half-built listener and closes its socket.
    std::unique_ptr<LoopbackListener> listener(new LoopbackListener(limits));
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is why the address is read back after
    // listening.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        listener->m_acceptor.bind(endpoint, ec);
    if (!ec)
        listener->m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(fmt::format("bind failed: {}", ec.message()));
    auto local = listener->m_acceptor.local_endpoint(ec);
    if (ec)
        return std::unexpected(fmt::format("local address unavailable: {}", ec.message()));
    // This one string goes into the redirect URI and is also passed to parse_callback, so the two
    // cannot drift apart.
    listener->m_address = fmt::format("{}:{}", local.address().to_string(), local.port());
    return listener;
}

std::string LoopbackListener::redirect_uri() const { return fmt::format("http://{}{}", m_address, kCallbackPath); }

// May be called repeatedly: the destructor calls it again, and a closed acceptor is left alone.
void LoopbackListener::close()
{
    boost::system::error_code ignored;
    if (m_acceptor.is_open())
        m_acceptor.close(ignored);
}

// One wait_for_callback: the accept loop and every open connection, all driven by the
// attempt's thread through m_io. Handlers refer to it, so it outlives them: finish()
// aborts every operation and runs their handlers out before it goes.
class LoopbackListener::Wait {
public:
    Wait(LoopbackListener& listener, std::string_view expected_state, CallbackPage const& page)
        : m_listener(listener)
        , m_io(listener.m_io)
        , m_expected_state(expected_state)
        , m_page(page)
        , m_pause(m_io)
    {
    }

    CallbackWait run(Interrupt const& interrupt)
    {
        accept();
        {
            // A cancel posts a no-op so the blocked run wakes and sees the stop.
            std::stop_callback wake(interrupt.stop, [this] { asio::post(m_io, [] {}); });
            // An outcome set by the last handler is seen before the interrupt is tested, so a code
            // that has just arrived wins over a deadline passing at the same moment.
            while (!m_outcome) {
                if (interrupt.fired()) {
                    m_outcome = CallbackWait { CallbackWait::Kind::Interrupted, {}, {} };
                    break;
                }
                // An io_context that ran out of work stays stopped and would return at once from
                // later runs until it is restarted.
                if (m_io.stopped())
                    m_io.restart();
                m_io.run_one_until(interrupt.deadline);
            }
        }
        // The stop callback is already gone here. Its destructor waits for a call running on
        // another thread, so no further wake-up is posted during cleanup.
        finish();
        return std::move(*m_outcome);
    }

private:
    struct Connection {
        explicit Connection(tcp::socket peer, asio::io_context& io)
            : socket(std::move(peer))
            , deadline(io)
        {
        }
        tcp::socket socket;
        // Used twice: it limits the reading of the request and is then re-armed for the writing of
        // the answer.
        asio::steady_timer deadline;
        std::string head;
        std::array<char, 1024> chunk {};
        std::string answer;
        // Starts as refused, so a connection that times out, breaks off or sends too much is
        // answered 400 without further marking.
        CallbackResult result = CallbackResult::refused();
        bool answering { false };
        bool read_timed_out { false };
        bool closed { false };
    };
    using Peer = std::shared_ptr<Connection>;

    // Keeps one accept pending: each path through the handler starts the next one, except after a
    // fatal error, during the pause or while closing.
    void accept()
    {
        m_listener.m_acceptor.async_accept(m_io, [this](boost::system::error_code const& ec, tcp::socket peer) {
            if (m_closing)
                return;
            if (ec) {
                switch (classify_accept_error(ec)) {
                case AcceptFailure::Transient:
                    return accept();
                case AcceptFailure::Exhausted:
                    // Give descriptors a moment to come back rather than spinning.
                    m_pause.expires_after(std::chrono::milliseconds(50));
                    m_pause.async_wait([this](boost::system::error_code const&) {
                        if (!m_closing)
                            accept();
                    });
                    return;
                case AcceptFailure::Fatal:
                    // Setting the outcome ends the loop in run(); connections still open are
                    // dropped by finish().
                    m_outcome = CallbackWait { CallbackWait::Kind::AcceptFailed, {}, {} };
                    return;
                }
            }
            boost::system::error_code peer_ec;
            auto remote = peer.remote_endpoint(peer_ec);
            // A peer whose address cannot be read is turned away like one from outside loopback,
            // and neither counts towards the connection limit.
            if (peer_ec || !is_loopback(remote.address())) {
                peer.close(peer_ec);
                return accept();
            }
            serve(std::make_shared<Connection>(std::move(peer), m_io));
            accept();
        });
    }

    void serve(Peer const& peer)
    {
        // A configured limit of 0 is treated as 1. With a limit of 64 and 64 connections open, the
        // next one first pushes another out.
        if (m_open.size() >= std::max<std::size_t>(m_listener.m_limits.max_connections, 1))
            make_room();
        m_open.push_back(peer);
        peer->deadline.expires_after(m_listener.m_limits.read_timeout);
        peer->deadline.async_wait([this, peer](boost::system::error_code const& ec) {
            // Re-arming or cancelling the timer normally reports an error here. A timer that had
            // already expired arrives without one, and the `answering` check keeps it from cutting
            // off the answer.
            if (ec || m_closing || peer->closed || peer->answering)
                return;
            // This connection's time is up: the read in flight ends and it is answered 400.
            peer->read_timed_out = true;
            boost::system::error_code ignored;
            peer->socket.cancel(ignored);
        });
        read(peer);
    }

    // The oldest connection still sending its request goes, unanswered: a crowd of idle
    // connections costs the newest nothing. Answers being written finish on their own.
    void make_room()
    {
        auto oldest = std::ranges::find_if(m_open, [](Peer const& p) { return !p->answering; });
        if (oldest == m_open.end())
            oldest = m_open.begin();
        auto peer = *oldest;
        // With every connection answering, the oldest may already hold a code. It goes through
        // close(), which keeps the result, whereas drop() alone would lose it.
        if (peer->answering)
            return close(peer, false);
        drop(peer);
    }

    void read(Peer const& peer)
    {
        peer->socket.async_read_some(asio::buffer(peer->chunk), [this, peer](boost::system::error_code const& ec, std::size_t received) {
            if (m_closing || peer->closed)
                return;
            // End of stream arrives as an error and leads to a 400. The size is checked before
            // appending: 7168 + 1024 = 8192 bytes still fit, one more does not.
            if (ec || received == 0 || peer->read_timed_out || peer->head.size() + received > kMaxRequestHead)
                return answer(peer);
            peer->head.append(peer->chunk.data(), received);
            // The whole head is searched, not just the new chunk, so a blank line split across two
            // reads is found.
            if (peer->head.size() >= 4 && peer->head.find("\r\n\r\n") != std::string::npos) {
                peer->result = parse_callback(peer->head, m_listener.m_address, m_expected_state);
                return answer(peer);
            }
            read(peer);
        });
    }

    void answer(Peer const& peer)
    {
        // Set before anything else so that the read deadline and make_room() treat this connection
        // as past its reading stage.
        peer->answering = true;
        // The text is stored in the connection because async_write does not copy its buffer. The
        // captured `peer` keeps it alive until the write has finished.
        peer->answer = m_page.http_response(peer->result.kind == CallbackResult::Kind::Refused ? "400 Bad Request" : "200 OK");
        if (!peer->socket.is_open())
            return close(peer, false);
        peer->deadline.expires_after(m_listener.m_limits.write_timeout);
        peer->deadline.async_wait([this, peer](boost::system::error_code const& ec) {
            if (ec || m_closing || peer->closed)
                return;
            boost::system::error_code ignored;
            // Closing the socket makes the pending write fail, and its handler then calls close().
            // A browser that stops reading thus delays a valid code by the write timeout at most.
            peer->socket.close(ignored);
        });
        asio::async_write(peer->socket, asio::buffer(peer->answer), [this, peer](boost::system::error_code const& ec, std::size_t written) {
            if (m_closing || peer->closed)
                return;
            close(peer, !ec && written == peer->answer.size());
        });
    }

    // The answer was written (or could not be): the connection closes and its result
    // stands, so a valid code is exchanged even if the browser never saw the page.
    void close(Peer const& peer, bool delivered)
    {
        if (!delivered)
            support::log::get("nuvra_desktop_lib::google_oauth")->warn("Google callback acknowledgement could not be delivered.");
        drop(peer);
        // The first code or denial stands; a later connection cannot replace it.
        if (m_outcome)
            return;
        switch (peer->result.kind) {
        case CallbackResult::Kind::Code:
            m_outcome = CallbackWait { CallbackWait::Kind::Code, std::move(peer->result.code), {} };
            break;
        case CallbackResult::Kind::Denied:
            m_outcome = CallbackWait { CallbackWait::Kind::Denied, {}, std::move(peer->result.error) };
            break;
        // A refused request leaves the outcome unset, so the loop goes on waiting for the real
        // redirect.
        case CallbackResult::Kind::Refused:
            break;
        }
    }

    // Takes the pointer by value on purpose: finish() passes an element of m_open, and a reference
    // to it would be overwritten while std::erase shifts the list.
    void drop(Peer peer)
    {
        // Handlers already queued for this connection test this flag and return without touching
        // the closed socket.
        peer->closed = true;
        boost::system::error_code ignored;
        peer->deadline.cancel();
        peer->socket.shutdown(tcp::socket::shutdown_both, ignored);
        peer->socket.close(ignored);
        std::erase(m_open, peer);
    }

    // Every connection still open is dropped without an answer (a cancelled attempt, or
    // one whose redirect has been answered), then the aborted handlers run out.
    void finish()
    {
        // Has to come before the cancels, so that the aborted accept and pause handlers return
        // instead of starting new work.
        m_closing = true;
        boost::system::error_code ignored;
        // The acceptor is cancelled, not closed, so the port stays bound and the listener can wait
        // again.
        m_listener.m_acceptor.cancel(ignored);
        m_pause.cancel();
        while (!m_open.empty())
            drop(m_open.front());
        m_io.restart();
        // Runs the aborted handlers, which still refer to this object, and releases the
        // connections they hold. The restart afterwards leaves the shared context ready for
        // another wait.
        m_io.run();
        m_io.restart();
    }

    LoopbackListener& m_listener;
    asio::io_context& m_io;
    // Borrowed from the caller, like the page; both must stay valid until run() returns.
    std::string_view m_expected_state;
    CallbackPage const& m_page;
    asio::steady_timer m_pause;
    std::vector<Peer> m_open; // oldest first
    std::optional<CallbackWait> m_outcome;
    bool m_closing { false };
};

// Blocks the calling thread until there is an outcome. All state of the wait lives in this local
// object, so nothing carries over to a later call.
CallbackWait LoopbackListener::wait_for_callback(std::string_view expected_state, CallbackPage const& page,
    Interrupt const& interrupt)
{
    Wait wait(*this, expected_state, page);
    return wait.run(interrupt);
}

}
