#pragma once
// Starts the real fake service (fake-service/src/main.mjs) on a free loopback port for one
// test program and talks to its control API. Header-only so every test folder can use it.
//
// The service exits when this object goes away, and also when the test process dies (it
// watches its stdin, which only we hold).

#include "support/http/transport.hpp"
#include "support/json.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/sha.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuvra::testing {

// SHA-256 as 64 lower-case hex digits, the way the service names checksums.
inline std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    std::string out;
    for (unsigned char byte : digest)
        out += fmt::format("{:02x}", byte);
    return out;
}

class FakeService {
public:
    using Json = support::json::Json;

    static std::expected<std::unique_ptr<FakeService>, std::string> start()
    {
        std::unique_ptr<FakeService> service(new FakeService());
        if (auto started = service->spawn(); !started)
            return std::unexpected(started.error());
        return service;
    }

    ~FakeService()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        if (m_stdout >= 0)
            ::close(m_stdout);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    int port() const { return m_port; }
    std::string origin() const { return fmt::format("https://localhost:{}", m_port); }
    std::filesystem::path const& ca_file() const { return m_ca_file; }
    support::http::Settings settings() const { return { m_ca_file }; }

    // One control request; the answer's JSON (null when the body is not JSON). Fails the
    // calling test through the returned error only on transport failure.
    std::expected<Json, std::string> control(std::string method, std::string const& path, std::optional<Json> body = std::nullopt) const
    {
        support::http::Request request { std::move(method), origin() + "/__control/" + path, {}, std::nullopt };
        if (body) {
            request.headers.push_back({ "Content-Type", "application/json" });
            request.body = support::json::dump(*body);
        }
        auto answer = m_transport->send(request, { std::chrono::seconds(10), std::nullopt, 64 * 1024 * 1024 });
        if (!answer)
            return std::unexpected(answer.error().message);
        if (answer->status >= 300)
            return std::unexpected(fmt::format("control {} answered {}: {}", path, answer->status, answer->body));
        auto parsed = support::json::parse(answer->body, support::json::Duplicates::Allow);
        return parsed ? *parsed : Json(nullptr);
    }

    // Shorthands; each returns the JSON, or null after a failed call.
    Json call(std::string method, std::string const& path, std::optional<Json> body = std::nullopt) const
    {
        return control(std::move(method), path, std::move(body)).value_or(Json(nullptr));
    }
    void reset() const { call("POST", "reset", Json::object()); }
    Json log(std::string const& query = "") const { return call("GET", "log" + query)["entries"]; }
    Json violations() const { return call("GET", "violations")["violations"]; }
    void fault(Json rule) const { call("POST", "faults", std::move(rule)); }
    void configure(Json config) const { call("PUT", "config", std::move(config)); }
    Json declare(std::string const& recording, std::string const& client) const
    {
        return call("POST", "recordings", Json { { "recording_uuid", recording }, { "client_instance_id", client } });
    }
    Json recording(std::string const& id) const { return call("GET", "recordings/" + id); }

    // The raw headers of a log entry as (name, value) pairs, in the order sent.
    static std::vector<std::pair<std::string, std::string>> raw_headers(Json const& entry)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto const& pair : entry["rawHeaders"])
            out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        return out;
    }

private:
    FakeService() = default;

    std::expected<void, std::string> spawn()
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return std::unexpected(std::string("pipe failed"));
        std::string script = std::string(NUVRA_SOURCE_DIR) + "/fake-service/src/main.mjs";
        std::string tls_dir = (std::filesystem::temp_directory_path() / fmt::format("nuvra-fake-service-tls-{}", ::getuid())).string();
        char const* argv[] = { "node", script.c_str(), "--port", "0", "--tls-dir", tls_dir.c_str(), "--exit-on-stdin-close", nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (rc != 0) {
            m_pid = -1;
            return std::unexpected(fmt::format("could not start node: {}", rc));
        }
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_port == 0 || m_ca_file.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return std::unexpected("the fake service did not start in time; output: " + text);
            pollfd fd { m_stdout, POLLIN, 0 };
            if (::poll(&fd, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[512];
            auto n = ::read(m_stdout, buffer, sizeof buffer);
            if (n <= 0)
                return std::unexpected("the fake service exited; output: " + text);
            text.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = text.substr(start, end - start);
                if (line.starts_with("LISTENING "))
                    m_port = std::atoi(line.c_str() + 10);
                else if (line.starts_with("CA "))
                    m_ca_file = line.substr(3);
            }
        }
        auto transport = support::http::Transport::create({ m_ca_file });
        if (!transport)
            return std::unexpected(transport.error());
        m_transport = *transport;
        return {};
    }

    pid_t m_pid { -1 };
    int m_stdin { -1 };
    int m_stdout { -1 };
    int m_port { 0 };
    std::filesystem::path m_ca_file;
    std::shared_ptr<support::http::Transport> m_transport;
};

// Fixture base: one fake service per test suite, reset before every test.
class FakeServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = FakeService::start();
        ASSERT_TRUE(started) << started.error();
        s_fake = std::move(*started);
    }
    static void TearDownTestSuite() { s_fake.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(s_fake) << "the fake service did not start";
        s_fake->reset();
    }

    static inline std::unique_ptr<FakeService> s_fake;
};

}
