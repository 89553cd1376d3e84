/*
 * Holds channel messages between the sending threads and the page's flush, all under one mutex. A
 * message is queued as an entry, with its text either inside or parked in a map under channel and
 * index; take_pending empties the queue and take_payload collects parked text. The byte count
 * covers both places and drops only when text leaves one of them.
 */
#include "host/channel_backlog.hpp"

namespace nuvra::host {

ChannelBacklog::Push ChannelBacklog::deliver(std::uint64_t generation, std::uint64_t channel, std::uint64_t index, std::string json)
{
    std::lock_guard lock(m_mutex);
    if (generation != m_generation || m_overflowed.contains(channel))
        return Push::Refused;
    // Landing exactly on the limit is still accepted. Once a channel is marked here, even a small
    // message that would fit is refused.
    if (m_bytes + json.size() > m_byte_limit) {
        m_overflowed.insert(channel);
        return Push::Refused;
    }
    m_bytes += json.size();
    // A message of 8192 bytes travels inline; one of 8193 is parked and only announced.
    if (json.size() <= kInlineMessageLimit)
        return queue({ generation, channel, index, Kind::Inline, std::move(json) }, {});
    return queue({ generation, channel, index, Kind::Fetch, {} }, std::move(json));
}

ChannelBacklog::Push ChannelBacklog::end(std::uint64_t generation, std::uint64_t channel, std::uint64_t index)
{
    std::lock_guard lock(m_mutex);
    if (generation != m_generation)
        return Push::Refused;
    // End markers skip the byte check, so a full backlog can still close its channels.
    m_overflowed.erase(channel);
    return queue({ generation, channel, index, Kind::End, {} }, {});
}

ChannelBacklog::Push ChannelBacklog::queue(Entry entry, std::string payload)
{
    if (entry.kind == Kind::Fetch)
        m_payloads[{ entry.channel, entry.index }] = std::move(payload);
    m_pending.push_back(std::move(entry));
    // Only the first entry after a take asks for a flush; those that follow ride along with it.
    if (m_flush_scheduled)
        return Push::Queued;
    m_flush_scheduled = true;
    return Push::QueuedScheduleFlush;
}

std::pair<std::deque<ChannelBacklog::Entry>, std::uint64_t> ChannelBacklog::take_pending()
{
    std::lock_guard lock(m_mutex);
    std::deque<Entry> entries;
    entries.swap(m_pending);
    // Cleared under the same lock as the swap, so an entry pushed afterwards asks for a new flush.
    m_flush_scheduled = false;
    for (auto const& e : entries)
        if (e.kind == Kind::Inline)
            m_bytes -= e.json.size();
    return { std::move(entries), m_generation };
}

std::optional<std::string> ChannelBacklog::take_payload(std::uint64_t channel, std::uint64_t index)
{
    std::lock_guard lock(m_mutex);
    auto it = m_payloads.find({ channel, index });
    if (it == m_payloads.end())
        return std::nullopt;
    std::string payload = std::move(it->second);
    m_payloads.erase(it);
    m_bytes -= payload.size();
    return payload;
}

void ChannelBacklog::next_generation()
{
    std::lock_guard lock(m_mutex);
    // From here on, senders still holding the old number are refused.
    ++m_generation;
    m_pending.clear();
    m_payloads.clear();
    m_overflowed.clear();
    m_bytes = 0;
}

std::uint64_t ChannelBacklog::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::size_t ChannelBacklog::bytes_held() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

}
