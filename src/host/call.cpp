/*
 * Carries a call's answer and its channel messages out of the command code. A Responder holds a
 * sink that is emptied by the first answer, so an empty sink means answered and later answers do
 * nothing. A Channel numbers its messages and hands them to the hub, then closes with one end
 * marker. Both pass their duty on when moved, and both discharge it in the destructor if nobody
 * did so before.
 */
#include "host/call.hpp"

#include <algorithm>
#include <cctype>

namespace nuvra::host {

namespace {

// The casts matter: std::tolower is undefined for negative char values, which bytes above 0x7F may
// be.
bool iequals(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}

void Headers::add(std::string name, std::string value) { m_entries.emplace_back(std::move(name), std::move(value)); }

// With duplicate names the first one added wins. The view points into the stored entry, so a later
// add may invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const
{
    for (auto const& [key, value] : m_entries)
        if (iequals(key, name))
            return std::string_view(value);
    return std::nullopt;
}

Responder::Responder(Sink sink)
    : m_sink(std::move(sink))
{
}

// A moved-from std::function has an unspecified state, so the source is emptied explicitly;
// otherwise its destructor could answer too.
Responder::Responder(Responder&& other) noexcept
    : m_sink(std::exchange(other.m_sink, nullptr))
{
}

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        // The call held until now would lose its only sink here, so it is answered before being
        // replaced.
        if (m_sink)
            error(Json("The command was dropped before it answered."));
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Responder::~Responder()
{
    if (m_sink)
        error(Json("The command was dropped before it answered."));
}

void Responder::reply(Reply reply)
{
    if (!m_sink)
        return;
    // The sink leaves the member before it runs, so an answer made from inside the sink finds none
    // and returns.
    auto sink = std::exchange(m_sink, nullptr);
    sink(std::move(reply));
}

void Responder::ok(Json value) { reply(ReplyJson { std::move(value) }); }
void Responder::bytes(Bytes bytes) { reply(ReplyBytes { std::move(bytes) }); }
void Responder::error(Json value) { reply(ReplyError { std::move(value) }); }

Channel::Channel(std::shared_ptr<ChannelHub> hub, std::uint64_t generation, std::uint64_t id)
    : m_hub(std::move(hub))
    , m_generation(generation)
    , m_id(id)
{
}

Channel::Channel(Channel&& other) noexcept
    : m_hub(std::move(other.m_hub))
    , m_generation(other.m_generation)
    , m_id(other.m_id)
    , m_next_index(other.m_next_index)
{
    other.m_hub = nullptr;
}

Channel& Channel::operator=(Channel&& other) noexcept
{
    if (this != &other) {
        // Ends the old channel while its ids and next index are still in place.
        release();
        m_hub = std::exchange(other.m_hub, nullptr);
        m_generation = other.m_generation;
        m_id = other.m_id;
        m_next_index = other.m_next_index;
    }
    return *this;
}

Channel::~Channel() { release(); }

bool Channel::send(Json const& message)
{
    if (!m_hub)
        return false;
    return send_json_text(support::json::dump(message));
}

bool Channel::send_json_text(std::string json)
{
    if (!m_hub)
        return false;
    // The number is used up even if the hub refuses the message. If 0 and 1 arrive and 2 is
    // refused, a release then ends with 3, which shows the gap.
    auto index = m_next_index++;
    return m_hub->deliver(m_generation, m_id, index, std::move(json));
}

void Channel::release()
{
    if (!m_hub)
        return;
    // Clearing the member first makes a second release, or the destructor after it, a no-op.
    auto hub = std::exchange(m_hub, nullptr);
    hub->end(m_generation, m_id, m_next_index);
}

}
