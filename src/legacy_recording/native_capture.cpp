/*
 * Captures audio from an input device and turns it into stored PCM segments. The device callback
 * mixes each buffer down to mono and pushes it into a ring; a worker thread takes it out, runs it
 * through the PCM processor and writes the finished segments. Both sides report through one shared
 * set of counters and a last error, which the status snapshots copy. Start, stop and status run
 * under the manager's lock, which guards the one slot for a capture. Start creates the ring and
 * worker before the stream, and stop ends the stream before the worker, so a callback finds a ring
 * to push into.
 */
#include "legacy_recording/native_capture.hpp"

#include "recording_shared/native_pcm_processor.hpp"
#include "recording_shared/frame_ring.hpp"
#include "recording_shared/mono.hpp"
#include "platform/audio_input.hpp"
#include "legacy_recording/store.hpp"
#include "legacy_recording/store_recovery.hpp"
#include "support/log.hpp"
#include "support/thread_priority.hpp"
#include "support/times.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace nuvra::legacy_recording {

namespace {

using C = CaptureCounter;
using K = NativeCaptureErrorKind;
using Clock = std::chrono::steady_clock;
using HandOver = recording_shared::FrameRing;
using Json = support::json::Json;

// The worker sleeps until the callback queues audio, and at most this long, so heartbeats
// stay on time while the stream is silent.
constexpr auto kWorkerWait = std::chrono::milliseconds(250);
// Heartbeats once more than 4 whole seconds passed since the last one (so every 5 s).
constexpr std::int64_t kHeartbeatAfterWholeSeconds = 4;

// Where the segments and heartbeats of a capture go. It exists when the start was given storage
// options; without it the worker still processes audio and counts segments, but writes nothing.
struct StorageTarget {
    store::fs::path recording_dir;
    store::fs::path segments_dir;
    store::NativeRecordingStorageIdentity identity;
};

// Everything the worker thread uses; kept alive by the thread's own reference.
struct WorkerShared {
    // Null until start_worker creates it, which happens once the sample rate is known. A start
    // that fails earlier leaves it null, so the teardown has to check.
    std::shared_ptr<HandOver> hand_over;
    std::shared_ptr<CaptureStats> stats;
    std::optional<StorageTarget> target;
    NativeCaptureEnvironment environment;
    // Set when an exception ended the worker's loop. Stop reads it after the join and turns it
    // into an error text.
    std::atomic<bool> panicked { false };
    // Set as the thread's last act, after a normal end and after an exception alike. From then on
    // nobody empties the ring, so the callback drops its audio instead of queueing it.
    std::atomic<bool> gone { false };
};

template<typename Sample>
void enqueue_downmixed_frames(std::span<Sample const> samples, std::size_t channels, CaptureStats& stats, HandOver& hand_over, WorkerShared const& worker)
{
    std::uint64_t const began_us = recording_shared::monotonic_us();
    stats.add(C::CallbackCount, 1);
    if (channels == 0) {
        stats.set_error_from_callback("Native capture callback received a zero-channel buffer.");
        return;
    }
    // Integer division leaves out an incomplete last frame: 961 samples on 2 channels give 480
    // frames, and the odd sample is ignored. A buffer shorter than one frame gives 0 and counts as
    // a callback without frames.
    std::size_t const frames = samples.size() / channels;
    if (frames == 0)
        return;
    // Counted before any check that can refuse the buffer, so this total includes frames that are
    // dropped further down.
    stats.add(C::CallbackFrames, frames);
    auto drop = [&] {
        stats.add(C::DroppedCallbacks, 1);
        stats.add(C::DroppedFrames, frames);
    };
    // A buffer over the limit is dropped whole, not split, and shows up in both the oversized and
    // the dropped counters.
    if (frames > kCaptureBufferFrames) {
        stats.add(C::OversizedCallbacks, 1);
        drop();
        return;
    }
    if (worker.gone.load(std::memory_order_acquire)) {
        stats.set_error_from_callback("Native capture worker is disconnected.");
        drop();
        return;
    }
    bool const queued = hand_over.push(frames, began_us, [&](auto&& put) {
        recording_shared::for_each_frame_mean(
            samples, channels, [](Sample x) { return legacy_sample_to_f32(x); }, [&](float mean) { put(std::clamp(mean, -1.0F, 1.0F)); });
    });
    if (queued) {
        stats.add(C::QueuedFrames, frames);
    } else {
        // A refused push loses the whole callback: 480 frames that find no room add 1 to the
        // dropped callbacks and 480 to the dropped frames.
        stats.add(C::QueueFullCount, 1);
        drop();
    }
    // Buffers that returned early above are not timed; a push the ring refused is.
    hand_over.note_callback_us(recording_shared::monotonic_us() - began_us);
}

// The consumer side of the hand-over, built and run on the worker thread. The ring must exist
// before construction, because the constructor binds a reference to it.
class CaptureWorker {
public:
    // `started_at` is when the capture started, taken on the thread that started it: the
    // heartbeat's interval counts from there, however late this thread gets to run.
    CaptureWorker(std::shared_ptr<WorkerShared> shared, Clock::time_point started_at)
        : m_shared(std::move(shared))
        , m_stats(*m_shared->stats)
        , m_hand_over(*m_shared->hand_over)
        , m_last_heartbeat(started_at)
    {
    }

    // Loops until the input is closed and the ring is empty, then flushes what the processor still
    // holds. When there is no audio it alternates between the heartbeat check and a bounded wait.
    // An exception leaves the loop without the flush and is caught in the thread's lambda in
    // start_worker.
    void run()
    {
        support::raise_thread_priority("native-capture-worker");
        for (;;) {
            // The test seam stalls the worker before it takes audio, so a stalled worker
            // holds none of the hand-over's room.
            if (m_shared->environment.before_buffer && m_hand_over.queued_chunks() > 0)
                m_shared->environment.before_buffer();
            recording_shared::FrameChunk chunk;
            if (!m_hand_over.front(chunk)) {
                if (m_hand_over.input_closed()) {
                    // The last push happened before the close: one more look drains it.
                    if (!m_hand_over.front(chunk))
                        break;
                } else {
                    // The heartbeat is on a timer, not on audio: a stalled stream keeps the
                    // recording fresh while the capture is alive.
                    heartbeat_if_due();
                    m_hand_over.wait(kWorkerWait);
                    continue;
                }
            }
            handle(chunk);
            // The chunk is popped after it was handled, because handle reads the frames through
            // the chunk's spans. Popping first would offer that room to the callback while it is
            // still being read.
            m_hand_over.pop(recording_shared::monotonic_us());
        }
        finish();
        // Set to 1 rather than incremented; the exception path in start_worker sets the same
        // value, so the counter reads 1 whichever way the worker ended.
        m_stats.set(C::WorkerExitCount, 1);
    }

private:
    Clock::time_point now() const { return m_shared->environment.now(); }

    // Called from the idle loop and for each chunk, so neither silence nor a steady flow of audio
    // holds the heartbeat back. The cast cuts off fractions: 4.9 s counts as 4 and is too early,
    // 5.0 s counts as 5 and is due. While idle, the 250 ms wait can delay it a little beyond that.
    void heartbeat_if_due()
    {
        if (!m_shared->target)
            return;
        auto const t = now();
        if (std::chrono::duration_cast<std::chrono::seconds>(t - m_last_heartbeat).count() <= kHeartbeatAfterWholeSeconds)
            return;
        auto const& target = *m_shared->target;
        if (auto touched = store::touch_heartbeat_in_dir(target.recording_dir, target.identity); !touched)
            m_stats.set_error(fmt::format("Native capture local heartbeat failed: {}", touched.error()));
        // Moved forward after a failed write too, so a broken disk is tried again after the next
        // interval and not on each pass of the loop.
        m_last_heartbeat = t;
    }

    // Uses the same counters as the callback's drops, so the dropped totals cover both sides of
    // the ring. Frames lost here were already counted as queued and processed.
    void lose(std::size_t frames)
    {
        m_stats.add(C::DroppedCallbacks, 1);
        m_stats.add(C::DroppedFrames, frames);
    }

    // Feeds one chunk to the processor and records what came out. Each failure on the way counts
    // the whole chunk as lost and returns normally, so the worker carries on with the next chunk.
    void handle(recording_shared::FrameChunk const& chunk)
    {
        std::size_t const size = chunk.size();
        m_stats.add(C::ProcessedBuffers, 1);
        m_stats.add(C::ProcessedFrames, size);
        heartbeat_if_due();
        // The processor is made when the first audio arrives. If that fails it stays empty and the
        // next chunk tries again. A capture that received no audio has no processor, and finish
        // has nothing to flush.
        if (!m_processor) {
            auto const rate = static_cast<std::uint32_t>(m_stats.get(C::SourceSampleRateHz));
            if (rate == 0) {
                m_stats.set_error("Native capture worker received audio before source sample rate was known.");
                lose(size);
                return;
            }
            auto processor = recording_shared::NativePcmProcessor::create(rate);
            if (!processor) {
                m_stats.set_error(fmt::format("Native capture PCM processor init failed: {}", processor.error()));
                lose(size);
                return;
            }
            m_processor.emplace(std::move(*processor));
        }
        // The processor keeps a running total, so this chunk's output is the difference: 1000
        // before and 1160 after records 160 frames.
        auto const before = m_processor->canonical_frames();
        auto segments = m_processor->push_frames(chunk.first);
        // A chunk can come as two spans, which have to be pushed in this order to keep the audio
        // in sequence. The segments of the second are appended to those of the first; if the
        // second push fails, its error becomes the result and the chunk takes the failure path
        // below.
        if (segments && !chunk.second.empty()) {
            auto rest = m_processor->push_frames(chunk.second);
            if (rest)
                segments->insert(segments->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
            else
                segments = std::move(rest);
        }
        if (!segments) {
            // The callback's audio is lost: counted like any other loss.
            m_stats.set_error(fmt::format("Native capture PCM processing failed: {}", segments.error()));
            lose(size);
            return;
        }
        record_output(size, m_processor->canonical_frames() - before, *segments);
    }

    // Turns the audio still held by the processor into final segments, once the ring is drained.
    // The canonical total is read before the flush so that the difference covers the flush alone.
    // A failure is recorded as the last error and leaves the segments stored so far as they are.
    void finish()
    {
        if (!m_processor)
            return;
        auto const pending = m_processor->pending_frames();
        auto const before = m_processor->canonical_frames();
        auto segments = m_processor->flush();
        if (!segments) {
            m_stats.set_error(fmt::format("Native capture PCM finalization failed: {}", segments.error()));
            return;
        }
        record_output(pending, m_processor->canonical_frames() - before, *segments);
    }

    // Shared by handle and finish. Emitted counters are raised before any write and stored
    // counters after each success, so a gap between them means segments that did not reach the
    // disk; stop relies on that comparison.
    void record_output(std::uint64_t source_frames, std::uint64_t canonical_frames, std::vector<recording_shared::PcmSegment> const& segments)
    {
        m_stats.add(C::SourceFramesProcessed, source_frames);
        m_stats.add(C::CanonicalFrames, canonical_frames);
        // A canonical frame counts as two bytes, so 16000 frames add 32000.
        m_stats.add(C::CanonicalBytes, canonical_frames * 2);
        std::uint64_t bytes = 0;
        for (auto const& s : segments)
            bytes += s.byte_size;
        m_stats.add(C::EmittedSegments, segments.size());
        m_stats.add(C::EmittedSegmentBytes, bytes);
        if (!m_shared->target)
            return;
        auto const& target = *m_shared->target;
        for (auto const& segment : segments) {
            auto stored = store::put_native_segment_in_dir(target.segments_dir, target.identity.session_uuid, target.identity.recording_uuid, segment);
            if (stored) {
                m_stats.add(C::StoredSegments, 1);
                m_stats.add(C::StoredSegmentBytes, segment.byte_size);
            } else {
                // A failed write doesn't end the loop: the remaining segments are still tried, and
                // each failure adds one to the error count.
                m_stats.add(C::SegmentStorageErrorCount, 1);
                m_stats.set_error(fmt::format("Native capture segment storage failed: {}", stored.error()));
            }
        }
    }

    // Must stay declared above the two references: members are initialised in declaration order,
    // and both references are bound through this pointer. It also keeps what they refer to alive.
    std::shared_ptr<WorkerShared> m_shared;
    CaptureStats& m_stats;
    HandOver& m_hand_over;
    std::optional<recording_shared::NativePcmProcessor> m_processor;
    Clock::time_point m_last_heartbeat;
};

// Counters are read one after another while the callback and the worker may still be adding, so
// the figures of a running capture need not belong to the same instant. The cast expects the
// counter values to run from 0 to the count minus one.
CaptureStatsSnapshot stats_snapshot(CaptureStats& stats)
{
    CaptureStatsSnapshot out;
    for (std::size_t i = 0; i < kCaptureCounterCount; ++i)
        out.counters[i] = stats.get(static_cast<CaptureCounter>(i));
    out.last_error = stats.last_error();
    return out;
}

}

// Owns the device stream and the worker thread of one capture. `worker` must be set right after
// construction, since the teardown reads it without a check; the stream and the thread may still
// be missing when a start failed halfway.
struct ActiveNativeCapture {
    NativeCaptureStreamSnapshot stream_snapshot;
    std::unique_ptr<platform::InputStream> stream;
    std::shared_ptr<WorkerShared> worker;
    std::thread thread;

    // Stops the device (no callback runs once this returns), closes the hand-over's input
    // and waits for the worker to drain and flush.
    void stop_stream_and_join()
    {
        // The order matters. With the stream gone no further push can come, so closing the input
        // truly marks the end and the worker drains all that was queued. Without the close the
        // worker would keep waiting and the join would not return.
        stream.reset();
        if (worker->hand_over)
            worker->hand_over->close_input();
        // False when the thread was not started or was joined before. A second call, such as the
        // destructor's after an explicit stop, therefore neither joins nor logs again.
        if (thread.joinable()) {
            thread.join();
            auto const rate = static_cast<std::uint32_t>(worker->stats->get(C::SourceSampleRateHz));
            support::log::get("nuvra::legacy_recording::native_capture")
                ->info("legacy capture hand-over: {}", recording_shared::describe(worker->hand_over->figures(), rate));
        }
    }

    // Covers a start that fails after the worker was launched and a manager destroyed during a
    // capture. Destroying a thread object that is still joinable would terminate the process.
    ~ActiveNativeCapture() { stop_stream_and_join(); }
};

NativeCaptureManager::NativeCaptureManager()
    : NativeCaptureManager(NativeCaptureEnvironment {})
{
}

// Fills in the parts that are called without a check. An empty `before_buffer` stays empty because
// the worker tests it before each call, and a ring size of 0 is resolved in start_worker.
NativeCaptureManager::NativeCaptureManager(NativeCaptureEnvironment env)
    : environment(std::move(env))
{
    if (!environment.audio_host)
        environment.audio_host = [] { return platform::default_host(); };
    if (!environment.now)
        environment.now = [] { return Clock::now(); };
}

// Defined here because the slot's unique_ptr needs the complete ActiveNativeCapture to delete it,
// and the header merely declares that type.
NativeCaptureManager::~NativeCaptureManager() = default;

// ---- stats ----

CaptureStats::~CaptureStats() { delete m_pending.exchange(nullptr); }

// The sequence number is taken before waiting for the lock, and the highest number wins. If this
// call holds 5 and the callback has meanwhile left an error numbered 6, the fold installs 6 and
// the text of 5 is discarded, so an older error does not cover a newer one.
void CaptureStats::set_error(std::string text)
{
    std::uint64_t const seq = m_error_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(m_mutex);
    fold_pending_locked();
    if (seq > m_last_error_seq) {
        m_last_error = std::move(text);
        m_last_error_seq = seq;
    }
}

// Takes no mutex, so the device callback doesn't wait for a thread that is reading or setting an
// error. The text is left in a single pending slot; a newer one replaces and frees one that was
// not yet collected.
void CaptureStats::set_error_from_callback(std::string_view text)
{
    std::uint64_t const seq = m_error_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    delete m_pending.exchange(new Pending { seq, std::string(text) }, std::memory_order_acq_rel);
}

// The caller must hold m_mutex, which guards the last error and its number. The exchange empties
// the slot and hands the object to this thread alone, which then has to delete it.
void CaptureStats::fold_pending_locked()
{
    if (Pending* pending = m_pending.exchange(nullptr, std::memory_order_acq_rel)) {
        if (pending->seq > m_last_error_seq) {
            m_last_error = std::move(pending->text);
            m_last_error_seq = pending->seq;
        }
        delete pending;
    }
}

// Collects the pending callback error first, or it would stay invisible until the next set_error.
// Reading doesn't clear the error: later calls return it again until a newer one arrives.
std::optional<std::string> CaptureStats::last_error()
{
    std::lock_guard lock(m_mutex);
    fold_pending_locked();
    return m_last_error;
}

float legacy_sample_to_f32(float x) { return std::clamp(x, -1.0F, 1.0F); }
// Dividing by 32767 maps the largest value to exactly 1.0; the smallest, -32768, comes out just
// below -1 and is clamped.
float legacy_sample_to_f32(std::int16_t x) { return std::clamp(static_cast<float>(x) / 32767.0F, -1.0F, 1.0F); }
// Unsigned samples are centred near the middle of their range: 0 gives -1.0, 65535 gives 1.0 and
// 32768 gives about 0.000015.
float legacy_sample_to_f32(std::uint16_t x) { return std::clamp(static_cast<float>(x) / 65535.0F * 2.0F - 1.0F, -1.0F, 1.0F); }

// The short code for a kind, without the detail. The switch has no default, which lets a compiler
// warn about a new kind left out here; the return after it serves values outside the enumeration.
std::string_view code_of(NativeCaptureErrorKind kind)
{
    switch (kind) {
    case K::AlreadyActive:
        return "already_active";
    case K::LockPoisoned:
        return "lock_poisoned";
    case K::StorageSessionMissing:
        return "storage_session_missing";
    case K::StorageRecordingMissing:
        return "storage_recording_missing";
    case K::StorageOwnerMissing:
        return "storage_owner_missing";
    case K::Store:
        return "store";
    case K::NoDefaultDevice:
        return "no_default_device";
    case K::DeviceIdInvalid:
        return "device_id_invalid";
    case K::DeviceUnavailable:
        return "device_unavailable";
    case K::DeviceIdUnreadable:
        return "device_id_unreadable";
    case K::StreamConfigUnreadable:
        return "stream_config_unreadable";
    case K::ZeroChannels:
        return "zero_channels";
    case K::UnsupportedFormat:
        return "unsupported_format";
    case K::WorkerSpawnFailed:
        return "worker_spawn_failed";
    case K::StreamBuildFailed:
        return "stream_build_failed";
    case K::StreamStartFailed:
        return "stream_start_failed";
    case K::LocalStateNotPersisted:
        return "local_state_not_persisted";
    }
    return "store";
}

// The full message for an error. Kinds with a fixed sentence ignore the detail, most others append
// it to a prefix, and a store error is passed on unchanged.
std::string wire_text(NativeCaptureError const& error)
{
    auto const& d = error.detail;
    switch (error.kind) {
    case K::AlreadyActive:
        return std::string(kCaptureAlreadyActive);
    case K::LockPoisoned:
        return std::string(kCaptureLockPoisoned);
    case K::StorageSessionMissing:
        return "Native capture storage requires a session UUID.";
    case K::StorageRecordingMissing:
        return "Native capture storage requires a recording UUID.";
    case K::StorageOwnerMissing:
        return "Native capture storage requires an owner client id.";
    case K::Store:
        return d;
    case K::NoDefaultDevice:
        return "No default native input device is available.";
    case K::DeviceIdInvalid:
        return fmt::format("Invalid native input device id: {}", d);
    case K::DeviceUnavailable:
        return "Requested native input device is not available.";
    case K::DeviceIdUnreadable:
        return fmt::format("Failed to read native input device id: {}", d);
    case K::StreamConfigUnreadable:
        return fmt::format("Failed to read native input stream config: {}", d);
    case K::ZeroChannels:
        return "Native input device default config has zero channels.";
    case K::UnsupportedFormat:
        return fmt::format("Unsupported native input sample format for recording capture: {}", d);
    case K::WorkerSpawnFailed:
        return fmt::format("Failed to spawn native capture worker: {}", d);
    case K::StreamBuildFailed:
        return fmt::format("Failed to build native input stream: {}", d);
    case K::StreamStartFailed:
        return fmt::format("Failed to start native input stream: {}", d);
    case K::LocalStateNotPersisted:
        return fmt::format("Failed to persist native capture local state: {}", d);
    }
    return d;
}

namespace {

// The caller states whether the capture is active. Stop passes false after the join, when the
// worker's counters are final.
NativeCaptureStatusSnapshot snapshot_of(ActiveNativeCapture& capture, bool active)
{
    return NativeCaptureStatusSnapshot { active, capture.stream_snapshot, stats_snapshot(*capture.worker->stats) };
}

// The hand-over, allocated for the stream's rate before the stream exists, and the worker
// that drains it.
std::expected<void, NativeCaptureError> start_worker(ActiveNativeCapture& capture, std::uint32_t sample_rate_hz)
{
    std::size_t const frames = capture.worker->environment.hand_over_frames;
    // Must exist before the thread starts, because the worker binds a reference to it. A
    // configured size above 0 wins; otherwise the size follows from the sample rate.
    capture.worker->hand_over = std::make_shared<HandOver>(frames > 0 ? frames : HandOver::frames_for_rate(sample_rate_hz));
    try {
        auto const started_at = capture.worker->environment.now();
        // The thread holds its own reference to the shared state and none to the capture. An
        // exception must not leave this function, since that would terminate the process, so it
        // becomes a flag for stop to report.
        capture.thread = std::thread([shared = capture.worker, started_at] {
            try {
                CaptureWorker(shared, started_at).run();
            } catch (...) {
                shared->panicked.store(true);
                shared->stats->set(C::WorkerExitCount, 1);
            }
            shared->gone.store(true, std::memory_order_release);
        });
    } catch (std::system_error const& error) {
        // The thread constructor throws this when the system cannot start a thread.
        // `capture.thread` then stays unjoinable and the teardown skips the join.
        return std::unexpected(NativeCaptureError { K::WorkerSpawnFailed, error.what() });
    }
    return {};
}

// Opens the device and builds a playing stream whose callbacks feed the hand-over.
std::expected<void, NativeCaptureError> start_stream(ActiveNativeCapture& capture, platform::AudioHost& host, std::optional<std::string> const& device_id)
{
    auto& stats = *capture.worker->stats;
    std::optional<std::string> default_id;
    // The default device is looked up even when another one was requested, because the snapshot
    // tells whether the chosen device is the default.
    std::unique_ptr<platform::InputDevice> device = host.default_input_device();
    if (device) {
        if (auto id = device->id())
            default_id = *id;
    }
    if (device_id) {
        auto parsed = host.parse_device_id(*device_id);
        if (!parsed)
            return std::unexpected(NativeCaptureError { K::DeviceIdInvalid, parsed.error() });
        // A requested device that is not found is an error; the capture does not fall back to the
        // default one.
        device = host.find(*parsed);
        if (!device)
            return std::unexpected(NativeCaptureError { K::DeviceUnavailable });
    } else if (!device) {
        return std::unexpected(NativeCaptureError { K::NoDefaultDevice });
    }
    auto id = device->id();
    if (!id)
        return std::unexpected(NativeCaptureError { K::DeviceIdUnreadable, id.error() });
    auto config = device->default_input_config();
    if (!config)
        return std::unexpected(NativeCaptureError { K::StreamConfigUnreadable, config.error() });
    if (config->channels == 0)
        return std::unexpected(NativeCaptureError { K::ZeroChannels });
    // Stored before the worker starts, which reads the rate from here when it creates the
    // processor.
    stats.set(C::SourceSampleRateHz, config->sample_rate_hz);
    auto const format = config->sample_format;
    if (format != platform::SampleFormat::I16 && format != platform::SampleFormat::U16 && format != platform::SampleFormat::F32)
        return std::unexpected(NativeCaptureError { K::UnsupportedFormat, std::string(platform::sample_format_name(format)) });
    // Started after the device checks, so an unfit device costs no thread, and before the stream
    // is built, so the first callback already has a ring.
    if (auto started = start_worker(capture, config->sample_rate_hz); !started)
        return started;

    std::size_t const channels = config->channels;
    // Both callbacks hold this reference by value, which keeps the ring and the counters alive for
    // as long as the stream keeps the callbacks.
    auto worker = capture.worker;
    platform::DataCallback on_data = [worker, channels](platform::InputSamples samples) {
        std::visit([&](auto span) { enqueue_downmixed_frames(span, channels, *worker->stats, *worker->hand_over, *worker); }, samples);
    };
    platform::ErrorCallback on_error = [worker](std::string const& message) {
        // A stream error is counted and noted, but doesn't end the capture: the slot stays taken
        // until stop is called.
        worker->stats->add(C::StreamErrorCount, 1);
        worker->stats->set_error_from_callback(fmt::format("Native capture stream error: {}", message));
    };
    // The largest fragment the host gives: fewer wake-ups of the worker.
    auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error),
        platform::StreamOptions { .fragment_frames = platform::max_callback_frames });
    if (!stream)
        return std::unexpected(NativeCaptureError { K::StreamBuildFailed, stream.error() });
    // Until it plays, the stream belongs to this function. On failure it is destroyed on return,
    // before the capture's destructor closes the ring and joins the worker.
    if (auto played = (*stream)->play(); !played)
        return std::unexpected(NativeCaptureError { K::StreamStartFailed, played.error() });
    capture.stream = std::move(*stream);
    capture.stream_snapshot = NativeCaptureStreamSnapshot {
        *id,
        device->name(),
        default_id && *default_id == *id,
        config->channels,
        config->sample_rate_hz,
        std::string(platform::sample_format_name(format)),
    };
    return {};
}

}

// The whole start runs under the manager's lock, so two starts cannot both find the slot empty,
// and stop and status wait until it is done. The slot is filled as the last step; a failure at any
// point before leaves it empty.
std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> recording_native_capture_start(
    host::AppHandle const& app, NativeCaptureManager& manager, NativeCaptureStartOptions const& options)
{
    auto result = manager.active.with([&](std::unique_ptr<ActiveNativeCapture>& slot) -> std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> {
        if (slot)
            return std::unexpected(NativeCaptureError { K::AlreadyActive });
        std::optional<StorageTarget> target;
        // Ids and folders are checked before the device is opened, and the first missing id in the
        // order session, recording, owner decides the error.
        if (options.storage) {
            auto const& s = *options.storage;
            if (s.session_uuid.empty())
                return std::unexpected(NativeCaptureError { K::StorageSessionMissing });
            if (s.recording_uuid.empty())
                return std::unexpected(NativeCaptureError { K::StorageRecordingMissing });
            if (s.owner_client_id.empty())
                return std::unexpected(NativeCaptureError { K::StorageOwnerMissing });
            auto segments = store::segment_dir(app, s.recording_uuid);
            if (!segments)
                return std::unexpected(NativeCaptureError { K::Store, std::move(segments.error()) });
            auto recording = store::recording_dir(app, s.recording_uuid);
            if (!recording)
                return std::unexpected(NativeCaptureError { K::Store, std::move(recording.error()) });
            target = StorageTarget { std::move(*recording), std::move(*segments), { s.session_uuid, s.recording_uuid, s.owner_client_id } };
        }

        auto capture = std::make_unique<ActiveNativeCapture>();
        capture->worker = std::make_shared<WorkerShared>();
        capture->worker->stats = std::make_shared<CaptureStats>();
        capture->worker->target = target;
        capture->worker->environment = manager.environment;
        // The host is destroyed when this function returns, while the stream lives on in the slot,
        // so a stream has to work without the host that opened it.
        auto host = manager.environment.audio_host();
        if (!host)
            return std::unexpected(NativeCaptureError { K::NoDefaultDevice });
        NUVRA_TRY(start_stream(*capture, *host, options.device_id)); // the capture's destructor joins the worker

        // Marked active after the device plays, so a start that failed on the device leaves no
        // mark. If the marking fails, the local capture is destroyed on return, which stops the
        // device and joins the worker.
        if (target) {
            if (auto marked = store::mark_active(app, target->identity); !marked)
                return std::unexpected(NativeCaptureError { K::LocalStateNotPersisted, marked.error() });
        }
        // Taken before the move, which leaves `capture` null.
        auto snapshot = snapshot_of(*capture, true);
        slot = std::move(capture);
        return snapshot;
    });
    // Two results are nested: the outer one fails when the lock could not be used, the inner one
    // carries the command's own outcome and is passed on as it is.
    if (!result)
        return std::unexpected(NativeCaptureError { K::LockPoisoned });
    return std::move(*result);
}

std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> recording_native_capture_stop(host::AppHandle const& app, NativeCaptureManager& manager)
{
    auto result = manager.active.with([&](std::unique_ptr<ActiveNativeCapture>& slot) -> NativeCaptureStatusSnapshot {
        // Emptying the slot first means a new start is possible after this call, whatever fails
        // below. With no capture running, the answer is a default snapshot and not an error.
        std::unique_ptr<ActiveNativeCapture> capture = std::move(slot);
        if (!capture)
            return NativeCaptureStatusSnapshot {};
        auto& stats = *capture->worker->stats;
        auto const& target = capture->worker->target;
        std::optional<std::string> stop_requested_at;
        if (target) {
            // Marked before the join, so the recorded time is that of the request and not of the
            // end of the drain. A failure leaves the time empty, and the stop goes on.
            auto marked = store::mark_stop_requested(app, target->identity);
            if (marked)
                stop_requested_at = *marked;
            else
                stats.set_error(fmt::format("Native capture stop request marker failed: {}", marked.error()));
        }
        // Waits for the drain with the manager's lock held, so status calls wait too. Worker code
        // must not take that lock, or this join would never return.
        capture->stop_stream_and_join();
        if (capture->worker->panicked.load())
            stats.set_error("Native capture worker panicked while stopping.");
        if (target) {
            // Read after the join, when the worker can no longer change them. With 12 emitted and
            // 11 stored, the text below names both numbers; when all were stored, `lost` stays
            // empty.
            auto const emitted = stats.get(C::EmittedSegments);
            auto const stored = stats.get(C::StoredSegments);
            // Segments that could not be stored (a full disk) are named in lastError, but
            // the recording is closed for delivery all the same: what was stored is sent,
            // and the expected count tells the service the whole range.
            std::string lost;
            if (stats.get(C::SegmentStorageErrorCount) != 0 || emitted != stored) {
                lost = fmt::format("Native capture emitted {} segment(s) but stored {} segment(s).", emitted, stored);
                stats.set_error(lost);
            }
            store::DeferredStop stop { target->recording_dir, target->identity, emitted, stop_requested_at, support::rfc3339_now(), lost };
            // Audio whose metadata write failed is given its metadata now that no one writes.
            store::RecoveryReport repaired;
            (void)store::repair_segments_in_dir(target->segments_dir, target->identity.session_uuid, target->identity.recording_uuid, repaired);
            // A failed write doesn't fail the command: the error goes into the statistics and the
            // same record is handed over for later. `stop` is moved from there and must not be
            // used afterwards.
            if (auto closed = store::write_capture_closed(stop); !closed) {
                stats.set_error(fmt::format("Native capture stop manifest marker failed: {}", closed.error()));
                // Written by the next sync pass that can (or closed by the next start-up).
                store::defer_stop(std::move(stop));
            }
        }
        // Taken last, so that the errors set during the closing steps are part of the answer.
        return snapshot_of(*capture, false);
    });
    if (!result)
        return std::unexpected(NativeCaptureError { K::LockPoisoned });
    return std::move(*result);
}

// Waits for the same lock as start and stop, so it doesn't see a capture that is half built or
// half closed. With an empty slot it returns a default snapshot.
std::expected<NativeCaptureStatusSnapshot, NativeCaptureError> recording_native_capture_status(NativeCaptureManager& manager)
{
    auto result = manager.active.with([](std::unique_ptr<ActiveNativeCapture>& slot) -> NativeCaptureStatusSnapshot {
        if (!slot)
            return NativeCaptureStatusSnapshot {};
        return snapshot_of(*slot, true);
    });
    if (!result)
        return std::unexpected(NativeCaptureError { K::LockPoisoned });
    return std::move(*result);
}

}
