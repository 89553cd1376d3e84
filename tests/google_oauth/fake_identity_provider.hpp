/*
 * Runs a small HTTP or HTTPS server on a loopback port of its own, and a client that plays the
 * browser, so that a whole sign-in can take place in one process. Each connection carries one
 * request, answered from a copy of the current script, while the record collects what arrived. A
 * request to /auth has to come before one to /token, because the token endpoint takes its nonce,
 * redirect URI and PKCE challenge from the recorded /auth parameters. The server works on one
 * thread and the browser on one thread per followed URL; each class guards its shared state with a
 * mutex and joins its threads on destruction.
 */
#pragma once
// A stand-in for Google's identity provider on loopback HTTP, driven by a script: the
// signing-key set, the authorization endpoint (which redirects the browser back to the
// listener at once, as if the user had chosen an account) and the token endpoint (which
// mints RS256 ID tokens with a key made here). It records what it was sent and checks
// what a real provider checks: PKCE S256, the same redirect URI twice, the secret in the
// body. Over plain HTTP, or HTTPS with TestTls's certificate as the real provider is. Also
// a fake system browser that follows the authorization URL.

#include "google_oauth/encoding.hpp"
#include "google_oauth/loopback_client.hpp"
#include "google_oauth/test_keys.hpp"
#include "google_oauth/test_tls.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace nuvra::google_oauth::testing {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct IdpScript {
    enum class Redirect { Code,
        Error,
        WrongState };
    // WrongNonce, Expired, BadSignature and NoIdToken each change one thing in the ordinary
    // answer. Raw replaces the status, content type and body, and Stall sends no answer.
    enum class Token { Good,
        WrongNonce,
        Expired,
        BadSignature,
        NoIdToken,
        Raw,
        Stall };
    int jwks_status = 200;
    std::chrono::milliseconds jwks_delay { 0 };
    std::string jwks_content_type = "application/json; charset=UTF-8";
    std::string jwks_body; // empty: the provider's key set
    Redirect redirect = Redirect::Code;
    std::string error = "access_denied"; // for Redirect::Error
    std::string error_description;       // sent when not empty
    // Contains characters that form encoding must change: in the redirect it travels as
    // 4%2F0Ab%2Bc%2Fd+e.
    std::string code = "4/0Ab+c/d e";
    Token token = Token::Good;
    int raw_status = 400; // for Token::Raw
    std::string raw_content_type = "application/json";
    std::string raw_body; // for Token::Raw
};

// Paths and token_requests build up over the provider's life, while the parameter maps and flags
// describe the latest request, except token_connection_dropped, which stays set once a stalled
// client has hung up.
struct IdpRecord {
    std::vector<std::string> paths;
    std::map<std::string, std::string> auth_params;
    std::map<std::string, std::string> token_form;
    bool token_had_basic_auth = false;
    // Covers more than PKCE: the redirect URI, the grant type and the client id must match as
    // well.
    bool pkce_ok = false;
    bool token_connection_dropped = false;
    std::string id_token; // the last one minted
    int token_requests = 0;
};

class FakeIdentityProvider {
public:
    // Port 0 lets the system choose a free port, which is why m_origin is built only after the
    // acceptor is bound. The certificate and key are loaded into the context here, and the tls
    // pointer is not kept.
    explicit FakeIdentityProvider(std::string client_id, TestTls const* tls = nullptr)
        : m_client_id(std::move(client_id))
        , m_acceptor(m_io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0))
    {
        if (tls) {
            m_tls.emplace(boost::asio::ssl::context::tls_server);
            m_tls->use_certificate_chain(boost::asio::buffer(tls->server_certificate_pem()));
            m_tls->use_private_key(boost::asio::buffer(tls->server_key_pem()), boost::asio::ssl::context::pem);
        }
        m_origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port());
        // Started in the constructor body because serve() uses m_stopping, m_mutex and m_script,
        // which are declared after m_thread and would not exist yet in the initializer list.
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeIdentityProvider()
    {
        // Set before the shutdown, so that the thread woken from accept() sees it and leaves the
        // loop. The delay and stall loops check it too, which keeps the join short.
        m_stopping = true;
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        m_thread.join();
    }

    std::string const& origin() const { return m_origin; }
    // Also goes into the iss claim of minted tokens, so the client under test must be configured
    // to expect exactly this text.
    std::string issuer() const { return m_origin; }
    // Takes effect from the next request; one already being handled keeps the copy it took.
    void script(IdpScript s)
    {
        std::lock_guard lock(m_mutex);
        m_script = std::move(s);
    }
    // Connections whose TLS handshake succeeded.
    int tls_sessions() const { return m_tls_sessions.load(); }
    // Returns a copy, so the caller has a consistent picture while the server thread goes on
    // writing.
    IdpRecord record() const
    {
        std::lock_guard lock(m_mutex);
        return m_record;
    }
    TestKey const& key() const { return m_key; }

    // One key for every provider of the process: making RSA keys is slow.
    static TestKey const& shared_key()
    {
        // Built on first use, and only once even if several threads ask together.
        static TestKey const key("fake-key-1");
        return key;
    }

private:
    // Handles one connection at a time, so a delayed or stalled answer keeps later clients waiting
    // in the listen queue.
    void serve()
    {
        while (!m_stopping) {
            tcp::socket socket(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec || m_stopping)
                break;
            if (!m_tls) {
                handle(socket, socket);
                continue;
            }
            // The TLS stream only refers to the socket. The handler gets both: the stream for
            // HTTP, the bare socket for polling and shutdown.
            boost::asio::ssl::stream<tcp::socket&> stream(socket, *m_tls);
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec)
                continue; // a client that does not trust us hangs up here
            ++m_tls_sessions;
            handle(stream, socket);
        }
    }

    // Answers one request and then ends the connection. It is a template so that plain sockets and
    // TLS streams share the same code.
    template<typename Stream>
    void handle(Stream& stream, tcp::socket& socket)
    {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        // Returns once the whole request has arrived, body included. A connection closed before
        // that leaves no trace in the record.
        http::read(stream, buffer, request, ec);
        if (ec)
            return;
        std::string target(request.target());
        auto path = target.substr(0, target.find('?'));
        IdpScript script;
        {
            std::lock_guard lock(m_mutex);
            // Copying under the lock gives the request one fixed script and leaves the mutex free
            // during the delays below.
            script = m_script;
            m_record.paths.push_back(path);
        }
        http::response<http::string_body> response;
        response.version(11);
        response.set(http::field::connection, "close");
        if (path == "/certs") {
            auto deadline = std::chrono::steady_clock::now() + script.jwks_delay;
            // Sleeps in short steps so that the destructor can cut a long delay short.
            while (std::chrono::steady_clock::now() < deadline && !m_stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            response.result(script.jwks_status);
            response.set(http::field::content_type, script.jwks_content_type);
            response.body() = script.jwks_body.empty() ? support::json::dump(jwks_of({ m_key.jwk() })) : script.jwks_body;
        } else if (path == "/auth") {
            auto query = target.substr(target.find('?') + 1);
            std::map<std::string, std::string> params;
            // A parameter sent twice keeps its last value.
            for (auto& [k, v] : form_decode(query))
                params[k] = v;
            {
                std::lock_guard lock(m_mutex);
                m_record.auth_params = params;
            }
            FormFields back;
            // An error still carries the true state. WrongState changes the state alone, so the
            // code and the other fields match those of a good redirect.
            if (script.redirect == IdpScript::Redirect::Error) {
                back = { { "error", script.error }, { "state", params["state"] } };
                if (!script.error_description.empty())
                    back.emplace_back("error_description", script.error_description);
            } else
                back = { { "state", script.redirect == IdpScript::Redirect::WrongState ? "not-the-state" : params["state"] },
                    { "code", script.code }, { "scope", "email openid" }, { "authuser", "0" } };
            response.result(http::status::found);
            // The query is joined with "?", so the redirect URI is expected to have none of its
            // own.
            response.set(http::field::location, params["redirect_uri"] + "?" + form_encode(back));
        } else if (path == "/token" && request.method() == http::verb::post) {
            token(socket, request, script, response);
            // Leaves without writing; the connection closes when serve() drops the socket.
            if (script.token == IdpScript::Token::Stall)
                return;
        } else {
            response.result(http::status::not_found);
        }
        // Sets Content-Length from the body, so it must come after the body is filled in.
        response.prepare_payload();
        http::write(stream, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Records and checks the request first, then stalls, gives the raw answer or mints a token. A
    // failed check does not refuse the request: it only leaves pkce_ok false for the test to read.
    void token(tcp::socket& socket, http::request<http::string_body> const& request, IdpScript const& script,
        http::response<http::string_body>& response)
    {
        std::map<std::string, std::string> form;
        for (auto& [k, v] : form_decode(request.body()))
            form[k] = v;
        std::string nonce;
        {
            std::lock_guard lock(m_mutex);
            ++m_record.token_requests;
            m_record.token_form = form;
            m_record.token_had_basic_auth = request.count(http::field::authorization) > 0;
            unsigned char digest[SHA256_DIGEST_LENGTH];
            // S256 means that the challenge is the base64url form of the SHA-256 of the verifier,
            // so hashing the verifier sent now must give the challenge sent to /auth.
            SHA256(reinterpret_cast<unsigned char const*>(form["code_verifier"].data()), form["code_verifier"].size(), digest);
            auto challenge = base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
            // A reference into the record: looking up a parameter that was never sent adds an
            // empty entry for it.
            auto& auth = m_record.auth_params;
            m_record.pkce_ok = auth["code_challenge_method"] == "S256" && auth["code_challenge"] == challenge
                && auth["redirect_uri"] == form["redirect_uri"] && form["grant_type"] == "authorization_code"
                && form["client_id"] == m_client_id && auth["client_id"] == m_client_id;
            // Read while the lock is held; it becomes the nonce claim, tying the token to the
            // recorded /auth request.
            nonce = auth["nonce"];
        }
        if (script.token == IdpScript::Token::Stall) {
            // Hold the request until the client gives up on it.
            for (int i = 0; i < 500 && !m_stopping; ++i) {
                // Waits at most 10 ms per round, so an idle stall lasts up to 500 × 10 ms = 5 s,
                // or until the provider stops.
                pollfd p { socket.native_handle(), POLLIN, 0 };
                if (::poll(&p, 1, 10) > 0) {
                    char byte;
                    // Bytes that still arrive, such as a TLS closing alert, are read and thrown
                    // away one at a time. Zero or an error means that the client has hung up.
                    if (::recv(socket.native_handle(), &byte, 1, 0) <= 0) {
                        std::lock_guard lock(m_mutex);
                        m_record.token_connection_dropped = true;
                        return;
                    }
                }
            }
            return;
        }
        if (script.token == IdpScript::Token::Raw) {
            response.result(script.raw_status);
            if (!script.raw_content_type.empty())
                response.set(http::field::content_type, script.raw_content_type);
            response.body() = script.raw_body;
            return;
        }
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        Json claims = Json::object();
        claims["iss"] = issuer();
        claims["azp"] = m_client_id;
        claims["aud"] = m_client_id;
        claims["sub"] = "110000000000000000001";
        claims["email"] = "someone@example.test";
        claims["iat"] = now;
        claims["exp"] = script.token == IdpScript::Token::Expired ? now - 10 : now + 3600;
        claims["nonce"] = script.token == IdpScript::Token::WrongNonce ? std::string("another-nonce") : nonce;
        auto id_token = m_key.token(m_key.header(), claims);
        if (script.token == IdpScript::Token::BadSignature) {
            // The last character of unpadded base64url may hold spare bits that must be zero. The
            // one before it holds six real bits, so changing it spoils the signature but leaves
            // the text decodable. An "A" becomes "B" and anything else becomes "A", so it always
            // changes.
            auto& last = id_token[id_token.size() - 2];
            last = last == 'A' ? 'B' : 'A';
        }
        Json body = Json::object();
        body["access_token"] = "ya29.fake-access-token";
        body["expires_in"] = 3599;
        body["refresh_token"] = "1//fake-refresh-token";
        body["scope"] = "openid https://www.googleapis.com/auth/userinfo.email";
        body["token_type"] = "Bearer";
        if (script.token != IdpScript::Token::NoIdToken)
            body["id_token"] = id_token;
        {
            // Stored even for NoIdToken, where the answer leaves the token out.
            std::lock_guard lock(m_mutex);
            m_record.id_token = id_token;
        }
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json; charset=utf-8");
        response.body() = support::json::dump(body);
    }

    std::string m_client_id;
    TestKey const& m_key = shared_key();
    // Empty means plain HTTP.
    std::optional<boost::asio::ssl::context> m_tls;
    std::atomic<int> m_tls_sessions { 0 };
    // Declared before the acceptor, which is built on it and must be destroyed first.
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::string m_origin;
    std::thread m_thread;
    // Atomic because the destructor sets it while the server thread polls it without the mutex.
    std::atomic<bool> m_stopping { false };
    // Guards m_script and m_record, which the test thread and the server thread share.
    mutable std::mutex m_mutex;
    IdpScript m_script;
    IdpRecord m_record;
};

// Plays the user's browser: asks the listener for a favicon first (as browsers do), then
// follows the authorization URL to the provider and its redirect back to the listener,
// speaking HTTP/1.0 there as curl does after a redirect.
class FakeBrowser {
public:
    // Ignore still records the URL and reports success, like a browser whose user never finishes.
    enum class Mode { Follow,
        Ignore };
    // The threads use this object's members, so they must end before it goes.
    ~FakeBrowser() { join(); }

    void set_mode(Mode mode)
    {
        std::lock_guard lock(m_mutex);
        m_mode = mode;
    }
    // The roots an https provider is verified against.
    void set_ca_file(std::string file)
    {
        std::lock_guard lock(m_mutex);
        m_ca_file = std::move(file);
    }

    // Returns at once; the thread takes its own copy of the URL because the caller's string may be
    // gone by then.
    std::expected<void, std::string> open(std::string const& url)
    {
        std::lock_guard lock(m_mutex);
        m_urls.push_back(url);
        if (m_mode == Mode::Follow)
            m_threads.emplace_back([this, url] { follow(url); });
        return {};
    }

    // Joins without holding the mutex, because follow() needs it to store its results and the two
    // would otherwise deadlock. The swap also leaves the list empty, so a second call is harmless.
    void join()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads)
            t.join();
    }

    std::vector<std::string> urls() const
    {
        std::lock_guard lock(m_mutex);
        return m_urls;
    }
    // Empty until a followed sign-in has finished, so call join() before reading it. The same
    // holds for the callback answer.
    std::string favicon_answer() const
    {
        std::lock_guard lock(m_mutex);
        return m_favicon;
    }
    std::string callback_answer() const
    {
        std::lock_guard lock(m_mutex);
        return m_callback;
    }

private:
    static std::uint16_t port_of(std::string const& url)
    {
        auto start = url.find("127.0.0.1:") + 10;
        return static_cast<std::uint16_t>(std::stoi(url.substr(start)));
    }
    static std::string path_of(std::string const& url)
    {
        auto start = url.find('/', url.find("://") + 3);
        return url.substr(start);
    }

    // Runs without the mutex until the end, since provider_answer() may lock it, and then stores
    // both answers together.
    void follow(std::string const& url)
    {
        std::map<std::string, std::string> params;
        for (auto& [k, v] : form_decode(url.substr(url.find('?') + 1)))
            params[k] = v;
        auto redirect_uri = params["redirect_uri"];
        auto listener_port = port_of(redirect_uri);
        std::string host = "127.0.0.1:" + std::to_string(listener_port);
        std::string favicon;
        {
            LoopbackClient client(listener_port);
            client.send("GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\nAccept: image/*\r\n\r\n");
            favicon = client.read_all().value_or("");
        }
        std::string location;
        {
            auto answer = provider_answer(url);
            auto at = answer.find("\r\nLocation: ");
            if (at != std::string::npos) {
                // The length of the searched text, line break and space included.
                at += 12;
                location = answer.substr(at, answer.find("\r\n", at) - at);
            }
        }
        std::string callback;
        // Without a redirect the listener gets no callback and the stored answer is empty.
        if (!location.empty()) {
            LoopbackClient client(listener_port);
            client.send("GET " + path_of(location) + " HTTP/1.0\r\nHost: " + host
                + "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
            callback = client.read_all().value_or("");
        }
        std::lock_guard lock(m_mutex);
        m_favicon = favicon;
        m_callback = callback;
    }

    // Returns the raw response. A failed connection or handshake gives an empty string, in which
    // follow() finds no Location.
    std::string provider_answer(std::string const& url)
    {
        std::string request = "GET " + path_of(url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (!url.starts_with("https://")) {
            LoopbackClient provider(port_of(url));
            provider.send(request);
            return provider.read_all().value_or("");
        }
        std::string ca_file;
        {
            std::lock_guard lock(m_mutex);
            ca_file = m_ca_file;
        }
        boost::asio::io_context io;
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        context.load_verify_file(ca_file);
        // A provider whose certificate does not lead to the given roots fails the handshake, so no
        // request is sent to it.
        context.set_verify_mode(boost::asio::ssl::verify_peer);
        boost::asio::ssl::stream<tcp::socket> stream(io, context);
        boost::system::error_code ec;
        stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port_of(url)), ec);
        if (!ec)
            stream.handshake(boost::asio::ssl::stream_base::client, ec);
        if (!ec)
            boost::asio::write(stream, boost::asio::buffer(request), ec);
        std::string answer;
        // Reads until an error, which is also how the end of the answer shows: the provider shuts
        // down the TCP socket without a TLS closing exchange. What arrived before that is kept.
        while (!ec) {
            char chunk[4096];
            auto n = stream.read_some(boost::asio::buffer(chunk), ec);
            answer.append(chunk, n);
        }
        return answer;
    }

    // Guards all the fields below, which the test and the browser threads share.
    mutable std::mutex m_mutex;
    std::string m_ca_file;
    Mode m_mode { Mode::Follow };
    std::vector<std::string> m_urls;
    std::vector<std::thread> m_threads;
    std::string m_favicon;
    std::string m_callback;
};

}
