#pragma once
// The session recorder: one recording at a time from a local microphone into the store,
// as 10-second WAV segments written by the disk writer while the recording runs. The
// commands below are the bodies of the audio_v3_recorder_* and
// audio_v3_recording_set_delivery_context commands; the front end polls the level every
// 100 ms, from what status_watch.hpp tells it where the host tells it.
//
// Threads: commands on the command thread; the audio callback on the audio host's thread
// (no lock, no allocation, no system call but the monotonic clock); the disk writer.

#include "audio_v3/recording/disk_writer.hpp"
#include "audio_v3/recording/storage.hpp"
#include "audio_v3/shared/capture_lease.hpp"
#include "host/app_handle.hpp"
#include "platform/audio_input.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::audio_v3::recording {

inline constexpr std::string_view kRecorderLockPoisoned = "Session recorder lock poisoned.";

// Why a recording did not start. The text the page is sent is made from the value by
// wire_text alone; the device, resampler, store and writer kinds carry their part's whole text, the
// others a fixed sentence or a fixed lead followed by the detail.
enum class RecorderStartErrorKind : std::uint8_t {
    AlreadyActive,
    CaptureBusy, // the microphone is taken by another capture of this app
    Device,      // no such device, or none by default
    InputConfigUnreadable,
    ZeroChannels,
    ZeroSampleRate,
    UnsupportedFormat,
    Resampler,
    Storage,          // the recording's folder on this computer (the page gives the storage advice)
    WriterNotStarted, // the disk writer's thread could not be made
    StreamBuildFailed,
    StreamStartFailed,
    LockPoisoned,
};

struct RecorderStartError {
    RecorderStartErrorKind kind;
    std::string detail {};
};

[[nodiscard]] std::string wire_text(RecorderStartError const& error);
// A segment's length, for the seconds a lost segment takes with it.
inline constexpr double kSegmentSeconds = 10.0;
// Liveness: no callback for longer than this means the capture is lost.
inline constexpr std::uint64_t kCaptureLostAfterMs = 5'000;
// The disk writer's wake-ups a second while audio flows.
inline constexpr std::uint32_t kWriterWakesPerSecond = 10;
// More consecutive failed segment writes than this: storage is failing.
inline constexpr std::uint64_t kStorageFailingAfter = 2;

// What delivery learnt of the live recording from the service, for the recorder's status:
// the last recording the service declared no longer recording, and the recording whose
// heartbeats cannot reach the service now. Lives for the process; its own mutexes are held
// only for a comparison or an assignment.
class ServerDisavowal {
public:
    // False when nothing is held or the lock is poisoned.
    [[nodiscard]] bool is_disavowed(std::string_view recording_id);
    // Stores the id unless already held; whether it changed anything (false, changing
    // nothing, when the lock is poisoned).
    bool disavow(std::string_view recording_id);

    // Whether the recording's heartbeats are failing now (false when poisoned).
    [[nodiscard]] bool is_unreachable(std::string_view recording_id);
    // Marks the recording unreachable, or clears it (another recording's mark stays).
    void set_unreachable(std::string_view recording_id, bool unreachable);

private:
    support::Guarded<std::optional<std::string>> m_recording_id;
    support::Guarded<std::optional<std::string>> m_unreachable_id;
};

struct V3RecorderStatus {
    bool active { false };
    float level { 0 };
    bool capture_lost { false };
    bool server_invalidated { false };
    bool storage_failing { false };
    // The service cannot be reached: the audio waits on disk until it can.
    bool service_unreachable { false };
    // Audio the recording lost so far (dropped callbacks, holes in the stream, failed
    // resampling, segments not on disk), in seconds, rounded up to a tenth.
    double lost_seconds { 0 };

    bool operator==(V3RecorderStatus const&) const = default;
};

constexpr auto wire_shape(std::type_identity<V3RecorderStatus>)
{
    using S = V3RecorderStatus;
    using namespace support::wire;
    return shape<S>("V3RecorderStatus", member("active", &S::active), member("level", &S::level), member("capture_lost", &S::capture_lost),
        member("server_invalidated", &S::server_invalidated), member("storage_failing", &S::storage_failing),
        member("service_unreachable", &S::service_unreachable), member("lost_seconds", &S::lost_seconds));
}
using support::wire::to_json;

struct V3RecorderStartOptions {
    std::string recording_id;
    std::optional<std::string> device_id; // none or empty: the default device
};

constexpr auto wire_shape(std::type_identity<V3RecorderStartOptions>)
{
    using S = V3RecorderStartOptions;
    using namespace support::wire;
    return shape<S>("V3RecorderStartOptions", member("recording_id", &S::recording_id), member("device_id", &S::device_id));
}

// The `options` of the commands that work on a stored recording.
struct V3SegmentListOptions {
    std::string recording_id;
};

constexpr auto wire_shape(std::type_identity<V3SegmentListOptions>)
{
    using S = V3SegmentListOptions;
    using namespace support::wire;
    return shape<S>("V3SegmentListOptions", member("recording_id", &S::recording_id));
}

struct V3SegmentReadOptions {
    std::string recording_id;
    std::uint64_t segment_index { 0 };
};

constexpr auto wire_shape(std::type_identity<V3SegmentReadOptions>)
{
    using S = V3SegmentReadOptions;
    using namespace support::wire;
    return shape<S>("V3SegmentReadOptions", member("recording_id", &S::recording_id), member("segment_index", &S::segment_index));
}

struct V3DiscardRecordingOptions {
    std::string recording_id;
};

constexpr auto wire_shape(std::type_identity<V3DiscardRecordingOptions>)
{
    using S = V3DiscardRecordingOptions;
    using namespace support::wire;
    return shape<S>("V3DiscardRecordingOptions", member("recording_id", &S::recording_id));
}

struct V3SetDeliveryContextOptions {
    std::string recording_id;
    std::string session_uuid;
    std::string client_instance_id;
};

constexpr auto wire_shape(std::type_identity<V3SetDeliveryContextOptions>)
{
    using S = V3SetDeliveryContextOptions;
    using namespace support::wire;
    return shape<S>("V3SetDeliveryContextOptions", member("recording_id", &S::recording_id), member("session_uuid", &S::session_uuid),
        member("client_instance_id", &S::client_instance_id));
}

// Written by the audio and error callbacks, read by the level command and teardown.
struct RecordingShared {
    std::chrono::steady_clock::time_point started_at;
    std::atomic<std::uint64_t> dropped_buffers { 0 };
    std::atomic<std::uint64_t> dropped_frames { 0 }; // in the dropped buffers, at the stream's rate
    std::atomic<std::uint64_t> last_callback_ms { 0 };
    std::atomic<float> level { 0 };
    std::atomic<bool> stream_failed { false };
};

// What a recorder needs from its surroundings; tests replace each part.
struct RecorderEnvironment {
    std::function<std::unique_ptr<platform::AudioHost>()> audio_host = [] { return platform::default_host(); };
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    DiskWriterHooks writer_hooks {};
    // Frames the hand-over holds; 0: hand_over_seconds at the stream's rate.
    std::size_t hand_over_frames { 0 };
    // 0: 30 s (recording_shared::kHandOverSeconds). Only test builds change it.
    std::uint32_t hand_over_seconds { 0 };
};

// The managed state: at most one running recording.
class V3RecorderManager {
public:
    explicit V3RecorderManager(RecorderEnvironment environment = {});
    ~V3RecorderManager();
    V3RecorderManager(V3RecorderManager const&) = delete;
    V3RecorderManager& operator=(V3RecorderManager const&) = delete;

    [[nodiscard]] std::expected<V3RecorderStatus, RecorderStartError> start(host::AppHandle const& app, V3RecorderStartOptions const& options);
    [[nodiscard]] std::expected<std::string, std::string> stop();
    [[nodiscard]] std::expected<std::string, std::string> cancel();
    [[nodiscard]] std::expected<V3RecorderStatus, std::string> level(ServerDisavowal& disavowal);
    // The same for one recording: all false and 0 once it no longer runs.
    [[nodiscard]] std::expected<V3RecorderStatus, std::string> status_of(std::optional<std::string_view> recording_id, ServerDisavowal& disavowal);

    // Whether a recording runs now (false when the lock is poisoned).
    [[nodiscard]] bool active();
    // Whether this process stopped a recording whose stop the service may not have heard of.
    [[nodiscard]] bool stopped_any() const { return m_stopped_any.load(std::memory_order_acquire); }

    // Whether recording_id is the recording that runs now.
    [[nodiscard]] std::expected<bool, std::string> is_running(std::string_view recording_id);

    // Frames the running recording's hand-over can still take (tests pace their input by it).
    [[nodiscard]] std::optional<std::size_t> hand_over_free_frames();
    void poison_for_test() { m_slot.poison(); }

    // Whether the page draws the recorder's level (a meter of it is on the page). Only then is
    // the level told as finely as a meter shows it; a new page starts without one.
    void show_level(bool shown) { m_level_shown.store(shown, std::memory_order_release); }
    [[nodiscard]] bool level_shown() const { return m_level_shown.load(std::memory_order_acquire); }
    void page_replaced() { show_level(false); }

    struct ActiveRecording;

private:
    std::expected<std::unique_ptr<ActiveRecording>, std::string> take();
    std::expected<std::string, std::string> end(bool cancel);

    RecorderEnvironment m_environment;
    support::Guarded<std::unique_ptr<ActiveRecording>> m_slot;
    std::atomic<bool> m_stopped_any { false };
    std::atomic<bool> m_level_shown { false };
};

// {"recording_id": string, "device_id": string or null or absent}; other keys ignored.

// The command bodies.
[[nodiscard]] std::expected<V3RecorderStatus, RecorderStartError> audio_v3_recorder_start(host::AppHandle const& app, V3RecorderManager& manager, V3RecorderStartOptions const& options);
[[nodiscard]] std::expected<std::string, std::string> audio_v3_recorder_stop(V3RecorderManager& manager);
[[nodiscard]] std::expected<std::string, std::string> audio_v3_recorder_cancel(V3RecorderManager& manager);
[[nodiscard]] std::expected<V3RecorderStatus, std::string> audio_v3_recorder_level(V3RecorderManager& manager, ServerDisavowal& disavowal);
// These work on any recording, running or not.
[[nodiscard]] std::expected<std::vector<SegmentFile>, std::string> audio_v3_recorder_list_segments(host::AppHandle const& app, std::string_view recording_id);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> audio_v3_recorder_read_segment(host::AppHandle const& app, std::string_view recording_id, std::uint64_t segment_index);
// The one that runs is refused: its writer would go on writing into a folder that is gone.
// Error: "Cannot discard the recording that is running; stop or cancel it first."
[[nodiscard]] std::expected<void, std::string> audio_v3_recorder_discard_recording(
    host::AppHandle const& app, V3RecorderManager& manager, std::string_view recording_id);
// Both values must be 1 to 128 bytes, not only blanks, with no control character:
// "Invalid session uuid: empty or blank.", "Invalid client instance id: longer than 128
// bytes.", "Invalid session uuid: control characters.", …
inline constexpr std::size_t kMaxDeliveryContextValueBytes = 128;
[[nodiscard]] std::expected<void, std::string> audio_v3_recording_set_delivery_context(
    host::AppHandle const& app, std::string_view recording_id, std::string_view session_uuid, std::string_view client_instance_id);

}
