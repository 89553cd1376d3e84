#include "google_oauth/loopback_listener.hpp"

#include "support/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cerrno>
#include <fmt/format.h>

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
    std::unique_ptr<LoopbackListener> listener(new LoopbackListener(limits));
    boost::system::error_code ec;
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
    listener->m_address = fmt::format("{}:{}", local.address().to_string(), local.port());
    return listener;
}

std::string LoopbackListener::redirect_uri() const { return fmt::format("http://{}{}", m_address, kCallbackPath); }

void LoopbackListener::close()
{
    boost::system::error_code ignored;
    if (m_acceptor.is_open())
        m_acceptor.close(ignored);
}

LoopbackListener::Run LoopbackListener::run_until(bool const& done, Interrupt const& interrupt,
    Clock::time_point step_deadline)
{
    // A cancel posts a no-op so the blocked run wakes and sees the stop.
    std::stop_callback wake(interrupt.stop, [this] { asio::post(m_io, [] {}); });
    auto deadline = std::min(step_deadline, interrupt.deadline);
    while (!done) {
        if (interrupt.stop.stop_requested())
            return Run::Stopped;
        if (Clock::now() >= deadline)
            return Run::TimedOut;
        if (m_io.stopped())
            m_io.restart();
        m_io.run_one_until(deadline);
    }
    return Run::Done;
}

void LoopbackListener::drain(bool const& done)
{
    while (!done) {
        if (m_io.stopped())
            m_io.restart();
        m_io.run_one();
    }
}

CallbackWait LoopbackListener::wait_for_callback(std::string_view expected_state, CallbackPage const& page,
    Interrupt const& interrupt)
{
    for (;;) {
        tcp::socket peer(m_io);
        bool done = false;
        boost::system::error_code ec;
        m_acceptor.async_accept(peer, [&](boost::system::error_code const& e) {
            ec = e;
            done = true;
        });
        if (run_until(done, interrupt, Clock::time_point::max()) != Run::Done) {
            boost::system::error_code ignored;
            m_acceptor.cancel(ignored);
            drain(done);
            return { CallbackWait::Kind::Interrupted, {} };
        }
        if (ec) {
            switch (classify_accept_error(ec)) {
            case AcceptFailure::Transient:
                continue;
            case AcceptFailure::Exhausted: {
                // Give descriptors a moment to come back rather than spinning.
                asio::steady_timer pause(m_io, std::chrono::milliseconds(50));
                bool paused = false;
                pause.async_wait([&](boost::system::error_code const&) { paused = true; });
                if (run_until(paused, interrupt, Clock::time_point::max()) != Run::Done) {
                    pause.cancel();
                    drain(paused);
                    return { CallbackWait::Kind::Interrupted, {} };
                }
                continue;
            }
            case AcceptFailure::Fatal:
                return { CallbackWait::Kind::AcceptFailed, {} };
            }
        }

        boost::system::error_code peer_ec;
        auto remote = peer.remote_endpoint(peer_ec);
        if (peer_ec || !is_loopback(remote.address())) {
            peer.close(peer_ec);
            continue;
        }
        std::string code;
        auto served = read_callback(peer, expected_state, page, interrupt, code);
        boost::system::error_code ignored;
        peer.shutdown(tcp::socket::shutdown_both, ignored);
        peer.close(ignored);
        switch (served) {
        case Served::Code:
            return { CallbackWait::Kind::Code, std::move(code) };
        case Served::Denied:
            return { CallbackWait::Kind::Denied, {} };
        case Served::Interrupted:
            return { CallbackWait::Kind::Interrupted, {} };
        case Served::Refused:
            continue;
        }
    }
}

LoopbackListener::Served LoopbackListener::read_callback(tcp::socket& socket, std::string_view expected_state,
    CallbackPage const& page, Interrupt const& interrupt, std::string& code)
{
    auto read_deadline = Clock::now() + m_limits.read_timeout;
    std::string head;
    std::array<char, 1024> chunk {};
    CallbackResult result = CallbackResult::refused();
    for (;;) {
        bool done = false;
        boost::system::error_code ec;
        std::size_t received = 0;
        socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code const& e, std::size_t n) {
            ec = e;
            received = n;
            done = true;
        });
        auto run = run_until(done, interrupt, read_deadline);
        if (run != Run::Done) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
            drain(done);
            if (interrupt.fired()) {
                socket.close(ignored);
                return Served::Interrupted;
            }
            break; // this connection's time is up: answered 400 below
        }
        if (ec || received == 0 || head.size() + received > kMaxRequestHead)
            break;
        head.append(chunk.data(), received);
        if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) {
            result = parse_callback(head, m_address, expected_state);
            break;
        }
    }

    auto answer = page.http_response(result.kind == CallbackResult::Kind::Refused ? "400 Bad Request" : "200 OK");
    bool delivered = false;
    if (socket.is_open()) {
        bool done = false;
        boost::system::error_code ec;
        std::size_t written = 0;
        asio::async_write(socket, asio::buffer(answer), [&](boost::system::error_code const& e, std::size_t n) {
            ec = e;
            written = n;
            done = true;
        });
        auto run = run_until(done, interrupt, Clock::now() + m_limits.write_timeout);
        if (run != Run::Done) {
            boost::system::error_code ignored;
            socket.close(ignored);
            drain(done);
            if (interrupt.fired())
                return Served::Interrupted;
        }
        delivered = run == Run::Done && !ec && written == answer.size();
    }
    if (!delivered)
        support::log::get("nuvra_desktop_lib::google_oauth")->warn("Google callback acknowledgement could not be delivered.");

    switch (result.kind) {
    case CallbackResult::Kind::Code:
        code = std::move(result.code);
        return Served::Code;
    case CallbackResult::Kind::Denied:
        return Served::Denied;
    case CallbackResult::Kind::Refused:
        return Served::Refused;
    }
    return Served::Refused;
}

}
