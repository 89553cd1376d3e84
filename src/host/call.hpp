#pragma once
// One call of the page: its command name, payload, headers and the responder that answers
// it exactly once. Calls are moved from the main thread to the command thread or the
// runtime; everything here is safe to use from any thread.

#include "support/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuvra::host {

using Json = support::json::Json;
using Bytes = std::vector<std::uint8_t>;

// The arguments of a call: a JSON value (usually an object) or a raw byte body.
using Payload = std::variant<Json, Bytes>;

// Request headers; names compare without regard to case, values are kept as bytes.
class Headers {
public:
    void add(std::string name, std::string value);
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> const& all() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// What a call is answered with.
struct ReplyJson {
    Json value;
};
struct ReplyBytes {
    Bytes bytes;
};
struct ReplyError {
    Json value; // a bare string for application commands; each namespace has its own form
};
using Reply = std::variant<ReplyJson, ReplyBytes, ReplyError>;

// Answers one call exactly once. Moving transfers the duty; a responder destroyed without
// answering answers with an error so the page never waits forever.
class Responder {
public:
    using Sink = std::function<void(Reply)>;

    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder();

    void ok(Json value);
    void null() { ok(Json(nullptr)); }
    void bytes(Bytes bytes);
    void error(Json value);
    void reply(Reply reply);

    [[nodiscard]] bool answered() const { return !m_sink; }

private:
    Sink m_sink;
};

// Where the messages of the page's channels go. The transport implements it; tests use
// a recording fake. Thread-safe.
class ChannelHub {
public:
    virtual ~ChannelHub() = default;
    // False once the page generation that created the channel is gone.
    virtual bool deliver(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index, std::string json) = 0;
    virtual void end(std::uint64_t generation, std::uint64_t channel_id, std::uint64_t index) = 0;
};

// A sender bound to one page-side channel. Messages are numbered from 0; releasing the
// sender sends the end marker with the next index.
class Channel {
public:
    Channel() = default;
    Channel(std::shared_ptr<ChannelHub> hub, std::uint64_t generation, std::uint64_t id);
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;
    ~Channel();

    // Fails (false) once the page that made the channel can no longer receive.
    [[nodiscard]] bool send(Json const& message);
    // The same for a message its producer already wrote as JSON text (one complete value,
    // valid UTF-8): a high-rate sender skips building a tree only to serialise it.
    [[nodiscard]] bool send_json_text(std::string json);
    [[nodiscard]] std::uint64_t id() const { return m_id; }
    void release();

private:
    std::shared_ptr<ChannelHub> m_hub;
    std::uint64_t m_generation { 0 };
    std::uint64_t m_id { 0 };
    std::uint64_t m_next_index { 0 };
};

// The text prefix of a channel reference in arguments: "__CHANNEL__:<id>".
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

struct Call {
    std::string name; // the full name as the page wrote it
    Payload payload;  // JSON object, or raw bytes
    Headers headers;
    Responder responder;
    std::uint64_t page_generation { 0 };  // the page that made the call
    std::shared_ptr<ChannelHub> channels; // for turning channel references into senders
};

}
