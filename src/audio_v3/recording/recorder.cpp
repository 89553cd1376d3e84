/*
 * Runs at most one session recording at a time, from opening the microphone to a finished
 * directory. Starting fills a locked slot with the device stream, the hand-over and the disk
 * writer; the stream's callback then pushes mono audio into the hand-over and the writer takes it
 * out on its own thread. Stopping and cancelling first empty the slot, then tear the recording
 * down outside the lock, stream before writer. Status readings hold the slot's lock but learn
 * about the audio from atomics that the callback and the writer update.
 */
#include "audio_v3/recording/recorder.hpp"

#include "recording_shared/mono.hpp"
#include "audio_v3/shared/select_device.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <cmath>

namespace nuvra::audio_v3::recording {

namespace {

using Clock = std::chrono::steady_clock;
using SK = RecorderStartErrorKind;
constexpr std::string_view log_module = "nuvra::audio_v3::recording::recorder";

// select_device's view of a platform host.
struct HostLookup {
    using Device = std::unique_ptr<platform::InputDevice>;
    using DeviceId = platform::DeviceId;
    // Borrowed: start() keeps the host in a local variable while select_device runs.
    platform::AudioHost* host;

    std::expected<DeviceId, std::string> parse_device_id(std::string_view text) const { return host->parse_device_id(text); }
    std::optional<Device> find_input_device(DeviceId const& id) const
    {
        // A null pointer from the host becomes an empty optional, so a Device inside the optional
        // is not null.
        auto device = host->find(id);
        return device ? std::optional<Device>(std::move(device)) : std::nullopt;
    }
    std::optional<Device> default_input_device() const
    {
        auto device = host->default_input_device();
        return device ? std::optional<Device>(std::move(device)) : std::nullopt;
    }
};

// The real-time path: constant work per sample, no lock, no allocation, no system call
// but the clock (and the hand-over's wake of a sleeping writer, which never blocks).
template<typename Sample>
void on_audio(std::span<Sample const> samples, std::size_t channels, RecordingShared& shared, HandOver& hand_over,
    std::function<Clock::time_point()> const& now)
{
    // Taken before any other work, so the duration noted at the end covers the level calculation
    // and the push as well.
    std::uint64_t const began_us = recording_shared::monotonic_us();
    // The level is the root mean square over the samples of all channels together, before any
    // clamping. Samples 0.6 and 0.8 give 0.36 + 0.64 = 1.0, halved 0.5, and a level of about 0.71.
    // An empty callback stores 0 and so avoids dividing by zero.
    double squares = 0;
    for (Sample sample : samples) {
        double const x = recording_shared::sample_to_f32(sample);
        squares += x * x;
    }
    shared.level.store(samples.empty() ? 0.0F : static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size()))), std::memory_order_relaxed);
    // Stored as milliseconds since the start, the same scale status_of uses to measure silence. A
    // negative difference is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned number.
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - shared.started_at).count();
    shared.last_callback_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), std::memory_order_relaxed);

    // Samples are interleaved: 960 samples in 2 channels are 480 frames. The division drops an
    // incomplete last frame.
    std::size_t const frames = channels == 0 ? 0 : samples.size() / channels;
    // The conditions are tested in order, so a callback without channels or with too many frames
    // does not reach the ring. The mono values are produced while the ring takes them, which needs
    // no buffer in between, and each is clamped to full scale on the way in.
    bool const queued = channels != 0 && frames <= kRecorderBufferFrames
        && hand_over.push(frames, began_us, [&](auto&& put) {
               recording_shared::for_each_mono_frame(samples, channels, [&](float mono) { put(std::clamp(mono, -1.0F, 1.0F)); });
           });
    // A refused callback is counted in two units: as one buffer for the manifest's loss count, and
    // in frames for the lost seconds shown in the status.
    if (!queued) {
        shared.dropped_buffers.fetch_add(1, std::memory_order_relaxed);
        shared.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
    }
    hand_over.note_callback_us(recording_shared::monotonic_us() - began_us);
}

// A directory the failed start created goes again. One that already held delivery.json
// (the page attached it before starting) keeps that file and becomes "cancelled" with no
// segment: the delivery pass then tells the service and removes it, and no directory
// without a manifest is left that nothing would ever handle.
void remove_failed_start(std::filesystem::path const& dir, std::string_view recording_id, std::uint64_t created_at_ms)
{
    auto log = support::log::get(log_module);
    std::error_code ec;
    if (std::filesystem::exists(dir / kDeliveryFileName, ec)) {
        (void)delete_all_segment_files(dir);
        // The zero counts match the segment deletion just above. When the writer had already run,
        // this also replaces the "stopped" manifest it finalized for the empty recording.
        RecordingManifest cancelled { std::string(recording_id), RecordingStatus::Cancelled, created_at_ms, 0, 0, 0, false };
        if (auto marked = write_manifest_file(dir, cancelled); !marked)
            log->error("audio_v3 session recording: failed to mark a failed start cancelled: {}", marked.error());
        return;
    }
    if (auto removed = remove_recording_dir(dir); !removed)
        log->error("audio_v3 session recording: failed to remove the directory of a failed start: {}", removed.error());
}

}

// Everything one running recording owns. The callbacks and the writer thread hold their own shared
// pointers to what they use, so this object can be moved from the slot to a caller while both are
// running.
struct V3RecorderManager::ActiveRecording {
    std::filesystem::path dir;
    std::string recording_id;
    std::shared_ptr<RecordingShared> shared;
    std::uint32_t sample_rate_hz { 0 };
    std::shared_ptr<HandOver> hand_over;
    std::shared_ptr<std::atomic<std::uint64_t>> write_failures;
    std::unique_ptr<DiskWriter> writer;
    std::unique_ptr<platform::InputStream> stream; // after the writer: destroyed first
    std::optional<shared::CaptureLease> lease;
    // Start of the stall measurement in log_loss_began for a writer that has not taken any audio
    // yet.
    std::uint64_t hand_over_started_us { 0 };
    // Set by the first status reading that sees a loss, so the log says when it began.
    std::atomic<bool> loss_logged { false };

    // Stops the callbacks, lets the writer drain and finalize, counts what the callback
    // dropped, and gives the microphone back.
    void teardown(bool cancel)
    {
        auto log = support::log::get(log_module);
        // Has to come before finish(): the writer reads the flag when it chooses the status of its
        // final manifest.
        if (cancel && writer)
            writer->mark_cancelled();
        std::uint64_t overruns = 0;
        if (stream) {
            // Overruns are losses the stream counted itself, beside those on_audio counted. They
            // have to be read before the reset, after which there is no stream left to ask.
            overruns = stream->losses().overruns;
            stream.reset();
        }
        // No callback runs any more: the dropped count is final and goes into the writer's
        // final manifest, in the same write as the "stopped" status.
        std::uint64_t const dropped = shared->dropped_buffers.load() + overruns;
        bool counted = false;
        std::uint64_t in_manifest = 0;
        if (writer) {
            writer->set_dropped_buffers(dropped);
            if (!writer->finish())
                log->error("audio_v3 session writer thread panicked.");
            // finalized() is false when each attempt at the final manifest failed or the writer
            // thread ended on an exception. The number already held by the last manifest that did
            // get written then decides what is still to be added.
            counted = writer->finalized();
            in_manifest = writer->dropped_buffers_in_manifest();
        }
        writer.reset();
        log_hand_over(log);
        if (dropped > 0) {
            log->warn("audio_v3 session recording dropped {} audio buffer(s) (disk writer fell behind).", dropped);
            // Those the manifests written while recording counted already are not added twice.
            if (!counted && dropped > in_manifest) {
                // Only the difference is added. With 7 buffers dropped and 5 of them in the last
                // written manifest, 2 are added; adding all 7 would make 12.
                if (auto added = add_lost_buffer_count(dir, dropped - in_manifest); !added)
                    log->error("audio_v3 session recording: failed to record dropped buffers in the manifest: {}", added.error());
            }
        }
        // Released last, so the claim on the microphone is held until the writer has drained and
        // the manifest is settled. As finish() has no time limit, a slow disk prolongs this.
        if (lease)
            lease->release();
    }

    // Adds three kinds of lost frames: dropped by the callback, lost by the stream, and failed in
    // the writer's resampling. A lost segment counts as a full kSegmentSeconds, even a shorter
    // last one. At 48000 Hz, 2400 lost frames are 0.05 s, which is shown as 0.1.
    [[nodiscard]] double lost_seconds() const
    {
        std::uint64_t frames = shared->dropped_frames.load(std::memory_order_relaxed);
        double segments = 0;
        if (stream)
            frames += stream->losses().lost_frames;
        if (writer) {
            frames += writer->lost_source_frames();
            segments = static_cast<double>(writer->lost_segments());
        }
        double const seconds = static_cast<double>(frames) / static_cast<double>(std::max<std::uint32_t>(sample_rate_hz, 1)) + segments * kSegmentSeconds;
        // Up to the next tenth: a loss however small never reads as none.
        return std::ceil(seconds * 10.0) / 10.0;
    }

    // Once, as soon as a reading sees audio lost: how much, and how long the writer has not
    // taken audio from the hand-over (a stalled disk fills it, then callbacks are dropped).
    void log_loss_began(double seconds)
    {
        // The order of the two tests matters: exchange sets the flag, so running it while nothing
        // is lost would use up the one warning before the first loss.
        if (seconds <= 0 || loss_logged.exchange(true))
            return;
        std::uint64_t const now_us = recording_shared::monotonic_us();
        // The later of the last take and the creation of the hand-over, so a writer that has taken
        // nothing is timed from the creation.
        std::uint64_t const since_us = std::max(hand_over->last_pop_us(), hand_over_started_us);
        // The writer may take audio between the two readings, which puts since_us after now_us.
        // The unsigned difference would then wrap, so it counts as 0. With now_us at 9,500,000 and
        // since_us at 2,000,000 the stall is 7.5 s.
        double const stalled = static_cast<double>(now_us > since_us ? now_us - since_us : 0) / 1e6;
        double const capacity = static_cast<double>(hand_over->capacity_frames()) / static_cast<double>(std::max<std::uint32_t>(sample_rate_hz, 1));
        support::log::get(log_module)
            ->warn("audio_v3 session recording {} is losing audio ({:.1f} s so far): the disk writer has taken no audio for {:.1f} s "
                   "(hand-over of {:g} s).",
                recording_id, seconds, stalled, capacity);
    }

    void log_hand_over(std::shared_ptr<spdlog::logger> const& log) const
    {
        log->info("audio_v3 session recording hand-over: {}", recording_shared::describe(hand_over->figures(), sample_rate_hz));
    }

    // The lease is declared after the stream and would be destroyed before it; resetting the
    // stream here stops the callbacks first. The writer's own destructor follows, which closes the
    // hand-over and joins the thread, so audio already queued is still processed.
    ~ActiveRecording()
    {
        // Dropped without stop or cancel (process end): stop the device before anything
        // it writes into goes away.
        stream.reset();
    }
};

// A poisoned lock reads as not disavowed, and so does a recording other than the one id held.
bool ServerDisavowal::is_disavowed(std::string_view recording_id)
{
    auto result = m_recording_id.with([&](std::optional<std::string>& held) { return held && *held == recording_id; });
    return result.value_or(false);
}

// True only when this call changed the held id, so a caller can act once on the change. Only one
// id is kept: disavowing a second recording replaces the first, which then no longer reads as
// disavowed. A poisoned lock gives false.
bool ServerDisavowal::disavow(std::string_view recording_id)
{
    auto result = m_recording_id.with([&](std::optional<std::string>& held) {
        if (held && *held == recording_id)
            return false;
        held = std::string(recording_id);
        return true;
    });
    return result.value_or(false);
}

bool ServerDisavowal::is_unreachable(std::string_view recording_id)
{
    auto result = m_unreachable_id.with([&](std::optional<std::string>& held) { return held && *held == recording_id; });
    return result.value_or(false);
}

void ServerDisavowal::set_unreachable(std::string_view recording_id, bool unreachable)
{
    (void)m_unreachable_id.with([&](std::optional<std::string>& held) {
        // Clearing applies only if the held id is this recording's. A late success for an earlier
        // recording therefore cannot wipe the mark of the current one.
        if (unreachable)
            held = std::string(recording_id);
        else if (held && *held == recording_id)
            held.reset();
    });
}

V3RecorderManager::V3RecorderManager(RecorderEnvironment environment)
    : m_environment(std::move(environment))
{
}

// Defined here because destroying the slot's unique_ptr needs the complete ActiveRecording type,
// which exists only in this source file.
V3RecorderManager::~V3RecorderManager() = default;

std::string wire_text(RecorderStartError const& error)
{
    auto const& d = error.detail;
    switch (error.kind) {
    case SK::AlreadyActive:
        return "A session recording is already active.";
    case SK::CaptureBusy:
        return std::string(shared::kCaptureBusy);
    // These kinds carry a finished sentence from the step that failed, so it is passed on
    // unchanged; the others get a fixed text or a prefix.
    case SK::Device:
    case SK::Resampler:
    case SK::Storage:
    case SK::WriterNotStarted:
        return d;
    case SK::InputConfigUnreadable:
        return fmt::format("Failed to read input config: {}", d);
    case SK::ZeroChannels:
        return "Input device reports zero channels.";
    case SK::ZeroSampleRate:
        return "Input device reports a zero sample rate.";
    case SK::UnsupportedFormat:
        return fmt::format("Unsupported sample format: {}", d);
    case SK::StreamBuildFailed:
        return fmt::format("Failed to build input stream: {}", d);
    case SK::StreamStartFailed:
        return fmt::format("Failed to start input stream: {}", d);
    case SK::LockPoisoned:
        return std::string(kRecorderLockPoisoned);
    }
    return d;
}

// The whole start runs under the slot's lock, so a second start, a stop or a status reading waits
// until it has succeeded or failed. The slot is filled only at the very end, and an error on the
// way leaves it empty.
std::expected<V3RecorderStatus, RecorderStartError> V3RecorderManager::start(host::AppHandle const& app, V3RecorderStartOptions const& options)
{
    auto result = m_slot.with([&](std::unique_ptr<ActiveRecording>& slot) -> std::expected<V3RecorderStatus, RecorderStartError> {
        // Tested before the lease, so that a second start is told that a recording is active and
        // not merely that the microphone is in use.
        if (slot)
            return std::unexpected(RecorderStartError { SK::AlreadyActive });
        auto lease = shared::CaptureLease::claim();
        if (!lease)
            return std::unexpected(RecorderStartError { SK::CaptureBusy });

        auto host = m_environment.audio_host();
        std::optional<std::string_view> device_id;
        if (options.device_id)
            device_id = *options.device_id;
        auto selected = shared::select_device(HostLookup { host.get() }, device_id);
        if (!selected)
            return std::unexpected(RecorderStartError { SK::Device, std::move(selected.error()) });
        auto device = std::move(*selected);
        auto config = device->default_input_config();
        if (!config)
            return std::unexpected(RecorderStartError { SK::InputConfigUnreadable, config.error() });
        // With zero channels on_audio would drop every callback, so the recording would hold no
        // audio. It is refused here, while nothing has been created yet.
        if (config->channels == 0)
            return std::unexpected(RecorderStartError { SK::ZeroChannels });
        if (config->sample_rate_hz == 0)
            return std::unexpected(RecorderStartError { SK::ZeroSampleRate });
        auto const format = config->sample_format;
        if (format != platform::SampleFormat::F32 && format != platform::SampleFormat::I16 && format != platform::SampleFormat::U16)
            return std::unexpected(RecorderStartError { SK::UnsupportedFormat, std::string(platform::sample_format_name(format)) });
        // Built before anything touches the disk, so that a rate it refuses leaves nothing.
        auto made = recording_shared::NativePcmProcessor::create(config->sample_rate_hz);
        if (!made)
            return std::unexpected(RecorderStartError { SK::Resampler, std::move(made.error()) });
        auto processor = std::move(*made);

        // The first step that touches the disk. From here on each failure has to go through
        // remove_failed_start, or the new directory would stay behind.
        auto created = RecordingStorage::create(app, options.recording_id);
        if (!created)
            return std::unexpected(RecorderStartError { SK::Storage, std::move(created.error()) });
        auto storage = std::move(*created);
        auto active = std::make_unique<ActiveRecording>();
        // The directory and the creation time are copied now because the storage moves into the
        // writer below, while the cleanup of a failed start still needs both.
        active->dir = storage.dir();
        std::uint64_t const created_at_ms = storage.created_at_ms();
        active->recording_id = options.recording_id;
        active->shared = std::make_shared<RecordingShared>();
        active->shared->started_at = m_environment.now();
        active->sample_rate_hz = config->sample_rate_hz;
        // All of it allocated (and touched) now, before the stream starts.
        std::size_t hand_over_frames = m_environment.hand_over_frames;
        // An explicit frame count wins, then a length in seconds, then the ring's own size for the
        // rate. Two seconds at 48000 Hz make 96,000 frames. The rate is widened before the
        // multiplication so the product is not limited to 32 bits.
        if (hand_over_frames == 0)
            hand_over_frames = m_environment.hand_over_seconds > 0
                ? static_cast<std::size_t>(config->sample_rate_hz) * m_environment.hand_over_seconds
                : HandOver::frames_for_rate(config->sample_rate_hz);
        // The writer wakes for each tenth of a second of audio, however small the pieces the
        // source delivers: a segment takes ten seconds, and nothing it does is due sooner.
        active->hand_over = std::make_shared<HandOver>(hand_over_frames, recording_shared::kHandOverChunks, config->sample_rate_hz / kWriterWakesPerSecond);
        active->hand_over_started_us = recording_shared::monotonic_us();
        active->write_failures = std::make_shared<std::atomic<std::uint64_t>>(0);

        // Started before the stream, so a consumer is there when the first callback arrives. The
        // last argument is an aliasing pointer: it points at the drop counter but shares ownership
        // of the whole RecordingShared, which keeps the counter alive as long as the writer holds
        // it.
        auto writer = DiskWriter::start(std::move(storage), std::move(processor), active->hand_over, active->write_failures, m_environment.writer_hooks,
            std::shared_ptr<std::atomic<std::uint64_t> const>(active->shared, &active->shared->dropped_buffers));
        // No thread was started in this case, so nothing is writing into the directory while it is
        // cleaned up.
        if (!writer) {
            remove_failed_start(active->dir, options.recording_id, created_at_ms);
            return std::unexpected(RecorderStartError { SK::WriterNotStarted, writer.error() });
        }
        active->writer = std::move(*writer);

        std::size_t const channels = config->channels;
        // The closure owns what it uses and refers neither to the manager nor to the slot. The
        // visit picks the on_audio version for the sample type delivered.
        auto on_data = [shared = active->shared, hand_over = active->hand_over, now = m_environment.now, channels](platform::InputSamples samples) {
            std::visit([&](auto span) { on_audio(span, channels, *shared, *hand_over, now); }, samples);
        };
        // Only marks the recording: status_of reports the flag as capture_lost, and ending the
        // recording is left to stop or cancel.
        auto on_error = [shared = active->shared](std::string const& message) {
            shared->stream_failed.store(true);
            support::log::get(log_module)->warn("audio_v3 session stream error: {}", message);
        };
        // Large callbacks: fewer wake-ups of the writer.
        auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error), { .fragment_frames = platform::max_callback_frames });
        std::optional<RecorderStartError> failure;
        if (!stream) {
            failure = RecorderStartError { SK::StreamBuildFailed, stream.error() };
        } else if (auto played = (*stream)->play(); !played) {
            failure = RecorderStartError { SK::StreamStartFailed, played.error() };
        }
        // The order is fixed: the stream goes first so no callback pushes after the input closes,
        // then finish() joins the writer so no thread writes into the directory during its
        // cleanup.
        if (failure) {
            // The writer ends at once and finalizes an empty recording; then it goes.
            if (stream)
                stream->reset();
            active->writer->finish();
            active->writer.reset();
            remove_failed_start(active->dir, options.recording_id, created_at_ms);
            return std::unexpected(std::move(*failure));
        }
        // Callbacks may have been running since play(). They do not depend on these moves, because
        // they work on their own shared pointers.
        active->stream = std::move(*stream);
        active->lease = std::move(lease);
        // Read before the next line, which moves the recording into the slot and leaves `active`
        // null.
        V3RecorderStatus status { .active = true, .level = active->shared->level.load() };
        slot = std::move(active);
        return status;
    });
    // Two results are nested: the outer one fails only for the lock, the inner one carries the
    // outcome of the start itself.
    if (!result)
        return std::unexpected(RecorderStartError { SK::LockPoisoned });
    return *result;
}

// Moving the pointer out leaves the slot empty at once. Of two calls that end the recording at the
// same time, one gets it and the other is told that none is active. The slow teardown then runs
// without the lock, so status readings do not wait for the disk.
std::expected<std::unique_ptr<V3RecorderManager::ActiveRecording>, std::string> V3RecorderManager::take()
{
    auto taken = m_slot.with([](std::unique_ptr<ActiveRecording>& slot) { return std::move(slot); });
    if (!taken)
        return std::unexpected(std::string(kRecorderLockPoisoned));
    if (!*taken)
        return std::unexpected("No session recording is active.");
    return std::move(*taken);
}

std::expected<std::string, std::string> V3RecorderManager::end(bool cancel)
{
    auto active = NUVRA_TRY_VALUE(take());
    auto& recording = *active;
    recording.teardown(cancel);
    if (cancel) {
        auto log = support::log::get(log_module);
        // The writer normally finalized the manifest as "cancelled" already; this covers a final
        // write that failed. It comes before the deletion, so an interruption in between leaves a
        // cancelled recording with leftover segments and not a stopped one whose segments are
        // missing.
        if (auto marked = mark_recording_cancelled(recording.dir); !marked)
            log->error("audio_v3 session recording cancel: failed to mark manifest cancelled: {}", marked.error());
        // A failure here, as with the marking above, is only logged: the recording has ended
        // either way and the caller still gets its directory.
        if (auto deleted = delete_all_segment_files(recording.dir); !deleted)
            log->error("audio_v3 session recording cancel: failed to delete segment files: {}", deleted.error());
        else if (*deleted > 0)
            log->info("audio_v3 session recording cancel: {} segment file(s) deleted.", *deleted);
    }
    // Invalid UTF-8 in the path is replaced when the answer is serialized.
    return recording.dir.string();
}

std::expected<std::string, std::string> V3RecorderManager::stop()
{
    auto stopped = end(false);
    // Set after a successful stop only; a cancel or a failed stop leaves it as it is.
    if (stopped)
        m_stopped_any.store(true, std::memory_order_release);
    return stopped;
}

bool V3RecorderManager::active()
{
    // False as soon as take() has emptied the slot, even while the writer is still draining. A
    // poisoned lock also gives false.
    return m_slot.with([](std::unique_ptr<ActiveRecording>& slot) { return slot != nullptr; }).value_or(false);
}

std::expected<std::string, std::string> V3RecorderManager::cancel()
{
    return end(true);
}

std::expected<V3RecorderStatus, std::string> V3RecorderManager::level(ServerDisavowal& disavowal)
{
    return status_of(std::nullopt, disavowal);
}

std::expected<V3RecorderStatus, std::string> V3RecorderManager::status_of(std::optional<std::string_view> recording_id, ServerDisavowal& disavowal)
{
    auto result = m_slot.with([&](std::unique_ptr<ActiveRecording>& slot) {
        V3RecorderStatus status;
        // No recording, or one with another id, is not an error: the caller gets a default status.
        // Without an id, as from level(), whichever recording is running matches.
        if (!slot || (recording_id && slot->recording_id != *recording_id))
            return status;
        auto const& shared = *slot->shared;
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_environment.now() - shared.started_at).count();
        std::uint64_t const elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
        // A callback can store a newer time after elapsed was computed, so the difference is held
        // at 0. With 5000 ms elapsed and the last callback at 4200 the silence is 800 ms; with the
        // last callback at 5003 it is 0.
        std::uint64_t const last = shared.last_callback_ms.load();
        std::uint64_t const silent_ms = elapsed_ms > last ? elapsed_ms - last : 0;
        status.active = true;
        status.level = shared.level.load();
        // The silence part clears by itself once callbacks arrive again; a reported stream error
        // does not depend on them.
        status.capture_lost = shared.stream_failed.load() || silent_ms > kCaptureLostAfterMs;
        // Takes the disavowal's lock while the slot's lock is held. Code that holds the
        // disavowal's lock must therefore not call into this manager, or the two could deadlock.
        status.server_invalidated = disavowal.is_disavowed(slot->recording_id);
        // The writer resets this counter after each segment it writes successfully, so only an
        // unbroken run of failures counts and one success ends the warning.
        status.storage_failing = slot->write_failures->load() > kStorageFailingAfter;
        status.service_unreachable = disavowal.is_unreachable(slot->recording_id);
        status.lost_seconds = slot->lost_seconds();
        slot->log_loss_began(status.lost_seconds);
        return status;
    });
    if (!result)
        return std::unexpected(std::string(kRecorderLockPoisoned));
    return *result;
}

// Unlike active(), a poisoned lock is an error here, because discarding a directory relies on the
// answer.
std::expected<bool, std::string> V3RecorderManager::is_running(std::string_view recording_id)
{
    auto result = m_slot.with([&](std::unique_ptr<ActiveRecording>& slot) { return slot && slot->recording_id == recording_id; });
    if (!result)
        return std::unexpected(std::string(kRecorderLockPoisoned));
    return *result;
}

std::optional<std::size_t> V3RecorderManager::hand_over_free_frames()
{
    auto result = m_slot.with([](std::unique_ptr<ActiveRecording>& slot) -> std::optional<std::size_t> {
        if (!slot)
            return std::nullopt;
        return slot->hand_over->free_frames();
    });
    // Flattens the two levels: a poisoned lock gives the same empty answer as no recording.
    return result.value_or(std::nullopt);
}

std::expected<V3RecorderStatus, RecorderStartError> audio_v3_recorder_start(host::AppHandle const& app, V3RecorderManager& manager, V3RecorderStartOptions const& options)
{
    return manager.start(app, options);
}

std::expected<std::string, std::string> audio_v3_recorder_stop(V3RecorderManager& manager)
{
    return manager.stop();
}

std::expected<std::string, std::string> audio_v3_recorder_cancel(V3RecorderManager& manager)
{
    return manager.cancel();
}

std::expected<V3RecorderStatus, std::string> audio_v3_recorder_level(V3RecorderManager& manager, ServerDisavowal& disavowal)
{
    return manager.level(disavowal);
}

std::expected<std::vector<SegmentFile>, std::string> audio_v3_recorder_list_segments(host::AppHandle const& app, std::string_view recording_id)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_path(app, recording_id));
    return list_segment_files_in_dir(dir);
}

std::expected<std::vector<std::uint8_t>, std::string> audio_v3_recorder_read_segment(host::AppHandle const& app, std::string_view recording_id, std::uint64_t segment_index)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_path(app, recording_id));
    return read_segment_file_in_dir(dir, segment_index);
}

std::expected<void, std::string> audio_v3_recorder_discard_recording(
    host::AppHandle const& app, V3RecorderManager& manager, std::string_view recording_id)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_path(app, recording_id));
    // If the lock is poisoned the macro returns the error, so the directory is not removed when it
    // is unknown whether the recording runs.
    if (NUVRA_TRY_VALUE(manager.is_running(recording_id)))
        return std::unexpected(std::string("Cannot discard the recording that is running; stop or cancel it first."));
    return remove_recording_dir(dir);
}

namespace {

// The page sends a UUID for each; anything without a printable character, or large
// enough to bloat every request body the pass sends, is a mistake to report, not store.
std::expected<void, std::string> check_context_value(std::string_view what, std::string_view value)
{
    // The limit is in bytes, not characters, and a value of exactly the limit is accepted.
    if (value.size() > kMaxDeliveryContextValueBytes)
        return std::unexpected(fmt::format("Invalid {}: longer than {} bytes.", what, kMaxDeliveryContextValueBytes));
    // The cast matters where char is signed: the UTF-8 bytes of a letter such as é are negative
    // there and would pass as below 0x20, so valid text would be refused.
    auto const is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    // all_of is true for an empty range, so an empty value is refused here too. Coming before the
    // control test, this reports a lone tab as blank, while a tab between two letters is reported
    // as a control character.
    if (std::ranges::all_of(value, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
        return std::unexpected(fmt::format("Invalid {}: empty or blank.", what));
    if (std::ranges::any_of(value, is_control))
        return std::unexpected(fmt::format("Invalid {}: control characters.", what));
    return {};
}

}

std::expected<void, std::string> audio_v3_recording_set_delivery_context(
    host::AppHandle const& app, std::string_view recording_id, std::string_view session_uuid, std::string_view client_instance_id)
{
    auto dir = NUVRA_TRY_VALUE(recording_dir_path(app, recording_id));
    if (auto ok = check_context_value("session uuid", session_uuid); !ok)
        return ok;
    if (auto ok = check_context_value("client instance id", client_instance_id); !ok)
        return ok;
    // Reached only when both values passed, so a refused call writes nothing. Accepted values are
    // stored as given, including spaces around them.
    return write_delivery_context(dir, DeliveryContext { std::string(session_uuid), std::string(client_instance_id) });
}

}
