#pragma once
// The microphone-check clip recorder: up to 60 s of the chosen microphone, mono, at the
// device's own rate, kept in memory only and returned as a WAV file. It does not take the
// capture lease (the page refuses to start while a session recording runs).
//
// Commands (synchronous, on the command thread; each takes the slot's lock first):
//   audio_v3_clip_recorder_start {options: {device_id}}  → {"active":true,"level":…}
//   audio_v3_clip_recorder_level                         → {"active":…,"level":…}
//   audio_v3_clip_recorder_stop                          → the WAV bytes (a raw reply)
//   audio_v3_clip_recorder_discard                       → null
// None waits for long: start opens the device, stop closes it (both a few milliseconds).

#include "audio_v3/dictation/capture_event.hpp"
#include "host/call.hpp"
#include "platform/audio_input.hpp"
#include "support/guarded.hpp"
#include "support/wire.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::audio_v3::microphone_check {

inline constexpr std::uint32_t kClipSeconds = 60;

// The start command's `options`.
struct V3ClipRecorderStartOptions {
    std::optional<std::string> device_id;
};

constexpr auto wire_shape(std::type_identity<V3ClipRecorderStartOptions>)
{
    using S = V3ClipRecorderStartOptions;
    using namespace support::wire;
    return shape<S>("V3ClipRecorderStartOptions", member("device_id", &S::device_id));
}

struct V3ClipRecorderStatus {
    bool active { false };
    float level { 0.0f };
};

// {"active": …, "level": …}, keys in this order; the level as its shortest decimal.
constexpr auto wire_shape(std::type_identity<V3ClipRecorderStatus>)
{
    using S = V3ClipRecorderStatus;
    using namespace support::wire;
    return shape<S>("V3ClipRecorderStatus", member("active", &S::active),
        member(
            "level", &S::level, +[](float const& level) { return dictation::float_json(level); }));
}
using support::wire::to_json;

// Shared by the commands and the real-time callback.
class ClipShared {
public:
    // Reserves room for `room` samples; the clip never grows beyond it.
    explicit ClipShared(std::size_t room);

    [[nodiscard]] float level() const { return std::bit_cast<float>(m_level.load()); }
    void set_level(float level) { m_level.store(std::bit_cast<std::uint32_t>(level)); }

    // Real-time: appends the callback's mono frames unless a command holds the samples
    // (then this callback's audio is dropped rather than waited for).
    template<typename Sample>
    void append(std::span<Sample const> samples, std::size_t channels);

    // Takes every sample out (waits for the lock; call once the stream is gone).
    [[nodiscard]] std::vector<std::int16_t> take_samples();

private:
    std::size_t const m_room;
    std::mutex m_samples_mutex;
    std::vector<std::int16_t> m_samples;
    std::atomic<std::uint32_t> m_level { 0 };
};

struct ActiveClipRecording {
    std::shared_ptr<platform::AudioHost> host; // outlives the stream
    std::shared_ptr<ClipShared> shared;
    std::unique_ptr<platform::InputStream> stream; // destroyed first: no callback after
    std::uint32_t sample_rate { 0 };
    std::optional<std::string> device_id; // as the start asked for it
};

struct ClipRecorderOptions {
    // The audio host for each clip; platform::default_host() unless a test injects one.
    std::function<std::shared_ptr<platform::AudioHost>()> host;
};

class V3ClipRecorderManager {
public:
    V3ClipRecorderManager();
    explicit V3ClipRecorderManager(ClipRecorderOptions options);

    [[nodiscard]] ClipRecorderOptions const& options() const { return m_options; }
    [[nodiscard]] support::Guarded<std::optional<ActiveClipRecording>>& slot() { return m_slot; }

private:
    ClipRecorderOptions m_options;
    support::Guarded<std::optional<ActiveClipRecording>> m_slot;
};

// A second start returns the running clip's status and changes nothing. Errors, in order:
// the device selection texts, "Failed to read input config: {e}", "Input device reports
// zero channels.", "Input device reports a zero sample rate.", "Unsupported sample format:
// {format}", "Failed to build input stream: {e}", "Failed to start input stream: {e}",
// "Clip recorder lock poisoned.".
[[nodiscard]] std::expected<V3ClipRecorderStatus, std::string> audio_v3_clip_recorder_start(
    V3ClipRecorderManager& manager, std::optional<std::string> device_id);

// {true, level} while a clip records, else {false, 0}.
[[nodiscard]] std::expected<V3ClipRecorderStatus, std::string> audio_v3_clip_recorder_level(V3ClipRecorderManager& manager);

// Stops the clip and returns it as WAV bytes. Error: "No clip recording is active.".
[[nodiscard]] std::expected<host::Bytes, std::string> audio_v3_clip_recorder_stop(V3ClipRecorderManager& manager);

// Drops the running clip, if any.
[[nodiscard]] std::expected<void, std::string> audio_v3_clip_recorder_discard(V3ClipRecorderManager& manager);

}
