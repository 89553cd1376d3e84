#pragma once
// The legacy path's native capture: one microphone stream at a time, its callbacks
// downmixed to mono floats and handed through a ring holding 30 s of audio at the stream's
// rate (allocated before the stream starts, so a stalled disk is ridden out) to a worker that makes canonical 10-second segments and stores
// them, raw, in the legacy path's store, keeping the stored recording's state current
// (active, heartbeats every 5 s, stop requested, then pending stop or failed).
//
// Threads: the commands (under the manager lock), the audio host's real-time thread (the
// data and error callbacks: no lock, no blocking, allocation only on error paths), and the
// worker.

#include "host/app_handle.hpp"
#include "legacy_recording/capture.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra::legacy_recording {

// The largest callback the hand-over takes; a larger one is dropped whole.
inline constexpr std::size_t kCaptureBufferFrames = 96'000;
inline constexpr std::string_view kCaptureLockPoisoned = "Native recording capture state lock is poisoned.";
inline constexpr std::string_view kCaptureAlreadyActive = "Native recording capture is already active.";

// Why a capture did not start (or its state could not be read). The text the page is sent
// is made from the value by wire_text alone; a kind with a detail (the audio host's or the
// store's own words) ends its text with it.
enum class NativeCaptureErrorKind : std::uint8_t {
    AlreadyActive,
    LockPoisoned,
    StorageSessionMissing,
    StorageRecordingMissing,
    StorageOwnerMissing,
    Store, // the store's own text, as it stands
    NoDefaultDevice,
    DeviceIdInvalid,
    DeviceUnavailable,
    DeviceIdUnreadable,
    StreamConfigUnreadable,
    ZeroChannels,
    UnsupportedFormat,
    WorkerSpawnFailed,
    StreamBuildFailed,
    StreamStartFailed,
    LocalStateNotPersisted,
};

inline constexpr std::array kNativeCaptureErrorKinds {
    NativeCaptureErrorKind::AlreadyActive,
    NativeCaptureErrorKind::LockPoisoned,
    NativeCaptureErrorKind::StorageSessionMissing,
    NativeCaptureErrorKind::StorageRecordingMissing,
    NativeCaptureErrorKind::StorageOwnerMissing,
    NativeCaptureErrorKind::Store,
    NativeCaptureErrorKind::NoDefaultDevice,
    NativeCaptureErrorKind::DeviceIdInvalid,
    NativeCaptureErrorKind::DeviceUnavailable,
    NativeCaptureErrorKind::DeviceIdUnreadable,
    NativeCaptureErrorKind::StreamConfigUnreadable,
    NativeCaptureErrorKind::ZeroChannels,
    NativeCaptureErrorKind::UnsupportedFormat,
    NativeCaptureErrorKind::WorkerSpawnFailed,
    NativeCaptureErrorKind::StreamBuildFailed,
    NativeCaptureErrorKind::StreamStartFailed,
    NativeCaptureErrorKind::LocalStateNotPersisted,
};

struct NativeCaptureError {
    NativeCaptureErrorKind kind;
    std::string detail {};
};

// The kind's stable snake_case code (the page's constants are keyed by it).
[[nodiscard]] std::string_view code_of(NativeCaptureErrorKind kind);
// The text the page is sent: a fixed sentence, or a fixed lead followed by the detail.
[[nodiscard]] std::string wire_text(NativeCaptureError const& error);

struct NativeCaptureStorageOptions {
    std::string session_uuid;
    std::string recording_uuid;
    std::string owner_client_id;
};

constexpr auto wire_shape(std::type_identity<NativeCaptureStorageOptions>)
{
    using S = NativeCaptureStorageOptions;
    using namespace support::wire;
    return shape<S>("NativeCaptureStorageOptions", member("session_uuid", &S::session_uuid), member("recording_uuid", &S::recording_uuid),
        member("owner_client_id", &S::owner_client_id));
}

struct NativeCaptureStartOptions {
    std::optional<std::string> device_id;
    std::optional<NativeCaptureStorageOptions> storage;
};

constexpr auto wire_shape(std::type_identity<NativeCaptureStartOptions>)
{
    using S = NativeCaptureStartOptions;
    using namespace support::wire;
    return shape<S>("NativeCaptureStartOptions", member("device_id", &S::device_id), member("storage", &S::storage));
}

// The twenty counters, in storage and report order.
enum class CaptureCounter : std::uint8_t {
    SourceSampleRateHz,
    CallbackCount,
    CallbackFrames,
    QueuedFrames,
    ProcessedBuffers,
    ProcessedFrames,
    SourceFramesProcessed,
    CanonicalFrames,
    CanonicalBytes,
    EmittedSegments,
    EmittedSegmentBytes,
    StoredSegments,
    StoredSegmentBytes,
    SegmentStorageErrorCount,
    DroppedCallbacks,
    DroppedFrames,
    OversizedCallbacks,
    QueueFullCount,
    StreamErrorCount,
    WorkerExitCount,
};
inline constexpr std::size_t kCaptureCounterCount = 20;
// Their names in the status, in the same order.
inline constexpr std::string_view kCaptureCounterNames[kCaptureCounterCount] = {
    "source_sample_rate_hz",
    "callback_count",
    "callback_frames",
    "queued_frames",
    "processed_buffers",
    "processed_frames",
    "source_frames_processed",
    "canonical_frames",
    "canonical_bytes",
    "emitted_segments",
    "emitted_segment_bytes",
    "stored_segments",
    "stored_segment_bytes",
    "segment_storage_error_count",
    "dropped_callbacks",
    "dropped_frames",
    "oversized_callbacks",
    "queue_full_count",
    "stream_error_count",
    "worker_exit_count",
};

// Shared by the commands, the callbacks and the worker. Counters are independent atomic
// adds. last_error: the latest error wins. The real-time thread never takes the mutex: it
// leaves its error in a lock-free slot that the next reader folds in.
class CaptureStats {
public:
    CaptureStats() = default;
    ~CaptureStats();
    CaptureStats(CaptureStats const&) = delete;
    CaptureStats& operator=(CaptureStats const&) = delete;

    void add(CaptureCounter counter, std::uint64_t amount) { m_counters[index(counter)].fetch_add(amount, std::memory_order_relaxed); }
    void set(CaptureCounter counter, std::uint64_t value) { m_counters[index(counter)].store(value, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t get(CaptureCounter counter) const { return m_counters[index(counter)].load(std::memory_order_relaxed); }

    // Worker and command side.
    void set_error(std::string text);
    // Real-time side: never blocks (allocates the text, an error path only).
    void set_error_from_callback(std::string_view text);
    [[nodiscard]] std::optional<std::string> last_error();

private:
    struct Pending {
        std::uint64_t seq;
        std::string text;
    };
    static std::size_t index(CaptureCounter c) { return static_cast<std::size_t>(c); }
    void fold_pending_locked();

    std::array<std::atomic<std::uint64_t>, kCaptureCounterCount> m_counters {};
    std::atomic<std::uint64_t> m_error_seq { 0 };
    std::atomic<Pending*> m_pending { nullptr };
    std::mutex m_mutex;
    std::optional<std::string> m_last_error;
    std::uint64_t m_last_error_seq { 0 };
};

struct NativeCaptureStreamSnapshot {
    std::string device_id;
    std::string device_name;
    bool is_default_device { false };
    std::uint16_t channels { 0 };
    std::uint32_t sample_rate_hz { 0 };
    std::string sample_format;
};

constexpr auto wire_shape(std::type_identity<NativeCaptureStreamSnapshot>)
{
    using S = NativeCaptureStreamSnapshot;
    using namespace support::wire;
    return shape<S>("NativeCaptureStreamSnapshot", member("device_id", &S::device_id), member("device_name", &S::device_name),
        member("is_default_device", &S::is_default_device), member("channels", &S::channels), member("sample_rate_hz", &S::sample_rate_hz),
        member("sample_format", &S::sample_format));
}

struct CaptureStatsSnapshot {
    std::array<std::uint64_t, kCaptureCounterCount> counters {};
    std::optional<std::string> last_error;

    [[nodiscard]] std::uint64_t operator[](CaptureCounter c) const { return counters[static_cast<std::size_t>(c)]; }
};

// Every counter by its name, then the last error.
constexpr auto wire_shape(std::type_identity<CaptureStatsSnapshot>)
{
    using S = CaptureStatsSnapshot;
    using namespace support::wire;
    return []<std::size_t... I>(std::index_sequence<I...>)
    {
        return shape<S>("CaptureStatsSnapshot", computed(
                                                    kCaptureCounterNames[I], +[](S const& s) { return s.counters[I]; })...,
            member("last_error", &S::last_error));
    }
    (std::make_index_sequence<kCaptureCounterCount>());
}

struct NativeCaptureStatusSnapshot {
    bool active { false };
    std::optional<NativeCaptureStreamSnapshot> stream;
    std::optional<CaptureStatsSnapshot> stats;
};

inline bool capture_supported(NativeCaptureStatusSnapshot const&) { return true; }
inline std::string capture_platform(NativeCaptureStatusSnapshot const&) { return "linux"; }

// {"supported":true,"platform":"linux","active":…,"stream":…,"stats":…}
constexpr auto wire_shape(std::type_identity<NativeCaptureStatusSnapshot>)
{
    using S = NativeCaptureStatusSnapshot;
    using namespace support::wire;
    return shape<S>("NativeCaptureStatusSnapshot", computed("supported", &capture_supported), computed("platform", &capture_platform),
        member("active", &S::active), member("stream", &S::stream), member("stats", &S::stats));
}
using support::wire::to_json;

[[nodiscard]] std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> recording_native_capture_start(
    host::AppHandle const& app, NativeCaptureManager& manager, NativeCaptureStartOptions const& options);
[[nodiscard]] std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> recording_native_capture_stop(
    host::AppHandle const& app, NativeCaptureManager& manager);
[[nodiscard]] std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> recording_native_capture_status(NativeCaptureManager& manager);

// The legacy path's downmix of one sample: i16 / 32767, u16 / 65535 × 2 − 1, f32 as is,
// each clamped to [−1, 1]; the frame's mean is clamped again.
[[nodiscard]] float legacy_sample_to_f32(float x);
[[nodiscard]] float legacy_sample_to_f32(std::int16_t x);
[[nodiscard]] float legacy_sample_to_f32(std::uint16_t x);

}
