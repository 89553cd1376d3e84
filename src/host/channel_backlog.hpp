#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace nuvra::host {

// Channel traffic waiting for the page, shared by senders on any thread and the main-thread
// flush. Small messages travel inline in the flush; larger ones wait here until the page
// fetches them by channel and index.
//
// The bytes held are bounded. A page that stops draining (its main thread stalled, a
// script busy, a flush that cannot run) must not let a producer such as dictation grow the
// process without limit: a message that would pass the bound is refused, and so is
// everything after it on that channel, so the page never sees a channel with a hole in
// the middle. The end marker still goes through and carries the index the page expected,
// which tells it that messages were lost.
class ChannelBacklog {
public:
    static constexpr std::size_t kInlineMessageLimit = 8 * 1024;
    static constexpr std::size_t kDefaultByteLimit = 16 * 1024 * 1024;

    enum class Kind { Inline = 0,
        Fetch = 1,
        End = 2 };

    struct Entry {
        std::uint64_t generation;
        std::uint64_t channel;
        std::uint64_t index;
        Kind kind;
        std::string json; // inline entries only
    };

    explicit ChannelBacklog(std::size_t byte_limit = kDefaultByteLimit)
        : m_byte_limit(byte_limit)
    {
    }

    enum class Push { Queued,
        QueuedScheduleFlush,
        Refused };

    // Refused when the generation is not the current page's, or the backlog is full for
    // this channel.
    Push deliver(std::uint64_t generation, std::uint64_t channel, std::uint64_t index, std::string json);
    Push end(std::uint64_t generation, std::uint64_t channel, std::uint64_t index);

    // The entries queued since the last flush, with the generation they belong to.
    std::pair<std::deque<Entry>, std::uint64_t> take_pending();
    // A large message, once: the page fetches it after the flush told it to.
    std::optional<std::string> take_payload(std::uint64_t channel, std::uint64_t index);

    // A new page: everything of the old one is dropped, its channels with it.
    void next_generation();
    std::uint64_t generation() const;
    std::size_t bytes_held() const;

private:
    Push queue(Entry entry, std::string payload);

    mutable std::mutex m_mutex;
    std::size_t const m_byte_limit;
    std::uint64_t m_generation { 1 };
    std::deque<Entry> m_pending;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> m_payloads;
    std::set<std::uint64_t> m_overflowed;
    std::size_t m_bytes { 0 };
    bool m_flush_scheduled { false };
};

}
