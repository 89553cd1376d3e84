/*
 * Page hands out channels on one RecordingChannelHub with ids counting up from 1, and what is sent
 * on them collects in the hub as entries that hold JSON text or, for the end marker, none. A test
 * passes channel() to the code under test, blocks in one of the wait methods, and then asks for a
 * ChannelLog of that id to look at message types and fields. A log is a snapshot, so it must be
 * taken again to see later messages.
 */
#pragma once
// Shared pieces of the dictation tests: a synthetic host, a clock the test moves, and a
// reader of what the page's channels received.

#include "audio_v3/dictation/dictation_capture_manager.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "support/json.hpp"
#include "test_support/fake_app.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace nuvra::audio_v3::dictation::testing {

using support::json::Json;

// The count is atomic because capture code may call now() on its own thread while the test
// advances it. Time starts at the steady clock's epoch and stands still between calls:
// advance(20ms) adds 20,000,000.
struct ManualClock {
    std::atomic<std::int64_t> ns { 0 };
    [[nodiscard]] SteadyClock::time_point now() const { return SteadyClock::time_point(std::chrono::nanoseconds(ns.load())); }
    void advance(std::chrono::nanoseconds by) { ns += by.count(); }
};

inline platform::SyntheticDevice synthetic_device(std::string name, platform::AudioClip clip, platform::SyntheticDeviceFaults faults = {})
{
    return platform::SyntheticDevice { .native_name = name, .display_name = "Device " + name, .clip = std::move(clip), .faults = std::move(faults) };
}

template<typename T>
platform::AudioClip clip_of(std::vector<T> const& samples, std::uint16_t channels, std::uint32_t rate)
{
    return platform::AudioClip::from_samples<T>(std::span<T const>(samples), channels, rate);
}

// One page channel's messages, parsed, and whether its end marker has arrived.
struct ChannelLog {
    std::vector<Json> messages;
    bool ended { false };

    // Keeps arrival order. A message without a "type" makes at() throw, so it cannot slip through
    // unnoticed.
    [[nodiscard]] std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (auto const& m : messages)
            out.push_back(m.at("type").get<std::string>());
        return out;
    }
    [[nodiscard]] std::vector<Json> of_type(std::string_view type) const
    {
        std::vector<Json> out;
        for (auto const& m : messages)
            if (m.at("type") == type)
                out.push_back(m);
        return out;
    }
};

class Page {
public:
    std::shared_ptr<nuvra::testing::RecordingChannelHub> hub = std::make_shared<nuvra::testing::RecordingChannelHub>();

    host::Channel channel() { return host::Channel(hub, 1, m_next++); }
    // Returns 0 until channel() has been called, an id that no channel gets.
    [[nodiscard]] std::uint64_t last_channel() const { return m_next - 1; }

    [[nodiscard]] ChannelLog log(std::uint64_t channel) const
    {
        ChannelLog out;
        for (auto const& m : hub->messages()) {
            if (m.channel != channel)
                continue;
            if (!m.json)
                out.ended = true;
            else
                out.messages.push_back(support::json::Json::parse(*m.json));
        }
        return out;
    }
    // Leaves the text unparsed, for checks that parsing would hide, such as key order or number
    // format.
    [[nodiscard]] std::vector<std::string> raw(std::uint64_t channel) const
    {
        std::vector<std::string> out;
        for (auto const& m : hub->messages())
            if (m.channel == channel && m.json)
                out.push_back(*m.json);
        return out;
    }
    bool wait_ended(std::uint64_t channel, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return hub->wait_for([&](auto const& all) {
            for (auto const& m : all)
                if (m.channel == channel && !m.json)
                    return true;
            return false;
        },
            timeout);
    }
    // Counts from the start of the channel, not from this call, and leaves the end marker out of
    // the count.
    bool wait_messages(std::uint64_t channel, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return hub->wait_for([&](auto const& all) {
            std::size_t n = 0;
            for (auto const& m : all)
                if (m.channel == channel && m.json)
                    ++n;
            return n >= count;
        },
            timeout);
    }

private:
    std::uint64_t m_next { 1 };
};

}
