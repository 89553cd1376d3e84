// Dictation's native path, measured: the cost and size of one "pcm" message, and the time
// from an audio callback to the channel send of its buffer through the capture thread.
// Prints figures; asserts nothing.

#include "audio_v3/dictation/capture_event.hpp"
#include "audio_v3/dictation/commands.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "support/json.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace nuvra;
using Clock = std::chrono::steady_clock;

namespace {

// Timestamps every message as the channel receives it.
class TimingHub final : public host::ChannelHub {
public:
    bool deliver(std::uint64_t, std::uint64_t, std::uint64_t, std::string json) override
    {
        // The time is taken while the lock is held, so the entries stand in the order the messages
        // were recorded.
        std::lock_guard lock(m_mutex);
        m_times.push_back(Clock::now());
        m_bytes += json.size();
        m_cv.notify_all();
        return true;
    }
    void end(std::uint64_t, std::uint64_t, std::uint64_t) override { }
    void wait_count(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        // The predicate tests the running total, which is never reset, so a message that arrived
        // before the wait began still counts and no wakeup is missed.
        m_cv.wait(lock, [&] { return m_times.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can read it while later messages are still
    // being added.
    std::vector<Clock::time_point> times()
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Clock::time_point> m_times;
    std::size_t m_bytes { 0 };
};

// Averages 2,000 builds of the same buffer, then scales that mean to the message rate the buffer
// size implies. The samples must not be zero, as the rate is divided by them.
void message_cost(std::size_t samples, std::uint32_t rate)
{
    std::vector<float> buffer(samples);
    // Two sines of unrelated pitch give varied values within 0.31 of zero; silence would make the
    // serialised numbers unusually short.
    for (std::size_t i = 0; i < samples; ++i)
        buffer[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.031) + 0.01 * std::sin(static_cast<double>(i) * 1.7));
    int const rounds = 2000;
    std::size_t bytes = 0;
    auto const start = Clock::now();
    // Summing the sizes makes use of each message, so the work cannot be dropped as having no
    // effect.
    for (int r = 0; r < rounds; ++r)
        bytes += audio_v3::dictation::pcm_message(buffer, rate).size();
    double const us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    // Buffers per second: 48,000 Hz over 480 samples is 100.
    double const per_second = static_cast<double>(rate) / static_cast<double>(samples);
    // Microseconds times messages per second is busy time per second, and 1e4 turns that into
    // percent: 50 us at 100 messages is 5,000 us, or 0.50%.
    std::printf("pcm message, %5zu samples: %8.1f us to build and serialise, %7zu bytes (%s), %.2f%% of one core at %u Hz\n", samples, us,
        bytes / rounds, bytes / rounds <= 8192 ? "inline" : "by fetch", us * per_second / 1e4, rate);
}

void callback_to_send_latency()
{
    // One second of a constant level. The 1,000 pumps need 20 seconds, which is why the host loops
    // the clip.
    std::vector<std::int16_t> const clip(48000, 1000);
    std::vector<platform::SyntheticDevice> devices;
    devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples<std::int16_t>(clip, 1, 48000) });
    auto host = std::make_shared<platform::SyntheticHost>(std::move(devices), platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Loop });
    audio_v3::dictation::DictationCaptureManager manager(audio_v3::dictation::DictationOptions { .host = [host] { return std::shared_ptr<platform::AudioHost>(host); } });
    auto hub = std::make_shared<TimingHub>();
    if (!audio_v3::dictation::dictation_start(manager, "bench", std::nullopt, host::Channel(hub, 1, 1))) {
        std::printf("dictation did not start\n");
        return;
    }
    int const buffers = 1000;
    std::vector<Clock::time_point> pumped;
    for (int i = 0; i < buffers; ++i) {
        // Stamped before the pump, so the latency also holds the time the synthetic host takes to
        // hand over the buffer.
        pumped.push_back(Clock::now());
        host->pump(960); // 20 ms at 48 kHz
        // Holds the next buffer back until this one's message has arrived. That keeps one buffer
        // in flight, so queueing does not inflate the latency, and it pairs message i with pump i,
        // which relies on one message per pump.
        hub->wait_count(static_cast<std::size_t>(i) + 1);
    }
    (void)audio_v3::dictation::dictation_stop(manager, "bench");
    // Read after the stop. Messages the stop may add come after the first 1,000 entries, and the
    // loop below does not look at them.
    auto const sent = hub->times();
    std::vector<double> us;
    for (int i = 0; i < buffers; ++i)
        us.push_back(std::chrono::duration<double, std::micro>(sent[static_cast<std::size_t>(i)] - pumped[static_cast<std::size_t>(i)]).count());
    std::sort(us.begin(), us.end());
    // Of the 1,000 sorted values, p50 is the one at index 500 and p99 the one at index 990.
    std::printf("callback -> channel send (960 frames, capture thread woken by the ring): p50 %.0f us, p99 %.0f us, max %.0f us\n", us[us.size() / 2],
        us[us.size() * 99 / 100], us.back());
}

}

int main()
{
    // 480 and 960 samples are 10 and 20 ms at 48 kHz, and 441 are 10 ms at 44.1 kHz; 8,192 shows
    // how the cost grows with a large buffer.
    message_cost(480, 48000);
    message_cost(960, 48000);
    message_cost(441, 44100);
    message_cost(8192, 48000);
    callback_to_send_latency();
}
