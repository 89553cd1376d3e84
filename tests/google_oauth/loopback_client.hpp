#pragma once
// A plain TCP client for loopback tests: send raw bytes, read the answer until the peer
// closes (or a time limit passes).

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra::google_oauth::testing {

class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LoopbackClient(LoopbackClient const&) = delete;
    LoopbackClient& operator=(LoopbackClient const&) = delete;

    bool connected() const { return m_connected; }

    bool send(std::string const& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Everything until the peer closes; nullopt when nothing closed within the limit.
    std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Recomputed on each round, so a peer that trickles bytes cannot stretch the limit. A
            // poll that times out or is interrupted also comes back here.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Both an orderly close (0) and an error such as a reset end the read with what has
            // arrived. A peer that closes without sending yields "", which differs from nullopt.
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Closes with a reset instead of an orderly shutdown.
    void reset()
    {
        // Lingering switched on with zero seconds makes close() send a reset.
        linger l { 1, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd { -1 };
    bool m_connected { false };
};

inline std::string status_line(std::string const& answer) { return answer.substr(0, answer.find("\r\n")); }

}
