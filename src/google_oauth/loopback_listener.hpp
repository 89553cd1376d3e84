#pragma once
// The loopback listener of one sign-in attempt: bound to 127.0.0.1 on a free port, it
// serves one request per connection until the provider's redirect arrives. Connections are
// served side by side, each within its own read and write deadlines, so idle or slow local
// connections (a browser's spare one, or any local process) never hold up the redirect.
// Owned and driven by the attempt's thread only.

#include "google_oauth/callback_page.hpp"
#include "google_oauth/callback_request.hpp"
#include "google_oauth/interrupt.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace nuvra::google_oauth {

struct ListenerLimits {
    std::chrono::milliseconds read_timeout { 3000 };
    std::chrono::milliseconds write_timeout { 3000 };
    // Connections open at once; a new one beyond this closes the oldest still being read.
    std::size_t max_connections { 64 };
};

struct CallbackWait {
    enum class Kind { Code,
        Denied,
        Interrupted,
        AcceptFailed };
    Kind kind;
    std::string code;
    std::string error; // Denied: the provider's `error` value
};

class LoopbackListener {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<LoopbackListener>, std::string> bind(ListenerLimits limits = {});
    ~LoopbackListener();
    LoopbackListener(LoopbackListener const&) = delete;
    LoopbackListener& operator=(LoopbackListener const&) = delete;

    // "127.0.0.1:PORT", as the redirect URI and the Host header carry it.
    [[nodiscard]] std::string const& address() const { return m_address; }
    [[nodiscard]] std::string redirect_uri() const;

    // Accepts and answers connections until one carries a code or a denial, or until
    // interrupted (a cancelled attempt drops its connection without answering).
    [[nodiscard]] CallbackWait wait_for_callback(std::string_view expected_state, CallbackPage const& page,
        Interrupt const& interrupt);

    void close();

private:
    explicit LoopbackListener(ListenerLimits limits);
    class Wait;

    ListenerLimits m_limits;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::string m_address;
};

}
