/*
 * Runs one dictation capture from device to page. On its own thread, run_capture calls capture,
 * which claims the lease, opens the device and answers the waiting starter through StartHandoff;
 * forward then moves audio from the ring to the page until a stop, a limit or a loss. The device
 * callbacks touch only the shared Buffers, pushing mono frames or raising the lost flag. Stream
 * and lease are gone once capture returns, and only then does PageSender send the ending.
 */
#include "audio_v3/dictation/capture_thread.hpp"

#include "audio_v3/dictation/capture_event.hpp"
#include "audio_v3/dictation/select_input_device.hpp"
#include "audio_v3/shared/capture_lease.hpp"
#include "recording_shared/frame_ring.hpp"
#include "recording_shared/mono.hpp"
#include "support/log.hpp"
#include "support/thread_priority.hpp"

#include <array>
#include <pthread.h>
#include <variant>
#include <vector>

namespace nuvra::audio_v3::dictation {

namespace {

auto logger() { return support::log::get("nuvra::audio_v3::dictation::capture_thread"); }

// The hand-over between the real-time callback and the thread: 30 s of mono audio at the
// stream's rate, so a thread held up by a busy machine catches up instead of losing audio.
struct Buffers {
    Buffers(std::size_t channel_count, std::uint32_t sample_rate_hz)
        : channels(channel_count)
        , ring(recording_shared::FrameRing::frames_for_rate(sample_rate_hz))
    {
    }

    // Not 0: capture turns such a config away before building this, and on_samples divides by it.
    std::size_t const channels;
    recording_shared::FrameRing ring;
    // Raised by either device callback and not cleared again, so one dropped callback ends the
    // whole capture.
    std::atomic<bool> lost { false };
    std::vector<float> scratch; // the thread's: a chunk that wraps, made contiguous
};

// Real-time: never blocks, never allocates.
template<typename Sample>
void on_samples(Buffers& b, std::span<Sample const> samples)
{
    std::uint64_t const began_us = recording_shared::monotonic_us();
    // Samples of all channels are interleaved: 960 samples on 2 channels make 480 frames.
    std::size_t const frames = samples.size() / b.channels;
    // The size test comes first, so an oversized callback is not pushed at all: 8192 frames may be
    // queued, 8193 may not. A push the ring refuses counts as lost too.
    bool const queued = frames <= kBufferFrames && b.ring.push(frames, began_us, [&](auto&& put) {
        recording_shared::for_each_mono_frame(samples, b.channels, [&](float mono) { put(mono); });
    });
    if (!queued)
        b.lost.store(true);
    b.ring.note_callback_us(recording_shared::monotonic_us() - began_us);
}

// The chunk's samples in one span (copied when the chunk wraps).
std::span<float const> contiguous(Buffers& b, recording_shared::FrameChunk const& chunk)
{
    // Callers use the span before they pop the chunk or call this again, because it views either
    // the chunk itself or scratch, which the next wrapped chunk overwrites.
    if (chunk.second.empty())
        return chunk.first;
    b.scratch.assign(chunk.first.begin(), chunk.first.end());
    b.scratch.insert(b.scratch.end(), chunk.second.begin(), chunk.second.end());
    return b.scratch;
}

// The page's channel, remembering whether it still listens and what the ending sent.
class PageSender {
public:
    PageSender(host::Channel& channel, CaptureControl& control)
        : m_channel(channel)
        , m_control(control)
    {
    }

    bool send(support::json::Json const& message) { return settle(m_channel.send(message)); }
    bool send(std::string json_text) { return settle(m_channel.send_json_text(std::move(json_text))); }

    // At most one "error", then always "stopped", once.
    void end(std::optional<CaptureError> failure)
    {
        // Each flag is set before its send. If a send throws and run_capture calls end again from
        // its handler, the message already attempted is not repeated, but a "stopped" not yet
        // tried still goes out.
        if (m_stopped)
            return;
        if (failure && !m_error_sent) {
            m_error_sent = true;
            if (!send(error_message(*failure)))
                logger()->debug("dictation capture error recipient has left");
        }
        m_stopped = true;
        if (!send(stopped_message()))
            logger()->debug("dictation capture terminal recipient has left");
    }

private:
    bool settle(bool sent)
    {
        // Outlives this sender through the shared control: the next dictation_start reads it to
        // clear a registration nobody will stop.
        if (!sent)
            m_control.recipient_gone.store(true);
        return sent;
    }

    host::Channel& m_channel;
    CaptureControl& m_control;
    bool m_error_sent { false };
    bool m_stopped { false };
};

// Sends audio until something ends the capture. Returns none only for a requested stop without
// loss; what is still in the ring is then left for capture to drain.
std::optional<CaptureError> forward(Buffers& b, CaptureJob const& job, PageSender& page, std::uint32_t sample_rate)
{
    auto const& o = job.options;
    auto const stopping = [&] { return job.control->stop.load(); };
    auto const lost_or_none = [&]() -> std::optional<CaptureError> {
        // A loss outranks a stop, so a recording with a hole is not reported as a normal end.
        if (b.lost.load())
            return CaptureError::Lost;
        return std::nullopt;
    };

    auto const start = o.now();
    auto last_buffer = start;
    if (stopping())
        return lost_or_none();
    recording_shared::FrameChunk chunk;
    while (!b.lost.load()) {
        auto const now = o.now();
        // The cast drops fractions: with the 304 s limit, 304.9 s counts as 304 and goes on, while
        // 305.0 s ends the capture.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - start) > o.duration_limit)
            return CaptureError::DurationExceeded;
        // A gap is a device that fell silent: audio waiting in the hand-over means only this
        // thread was held up (a busy machine), and the hand-over is there to absorb that.
        if (now - last_buffer > o.gap_limit && !b.ring.front(chunk))
            break;
        // Bounded by the slice, so the stop flag and both limits are still checked when no audio
        // arrives.
        b.ring.wait(o.slice);
        while (b.ring.front(chunk)) {
            // Taken when the chunk is read, not when it was recorded, so a backlog being worked
            // off does not look like a silent device.
            last_buffer = o.now();
            bool const sent = page.send(pcm_message(contiguous(b, chunk), sample_rate));
            // Popped only after the message text is built, since the span may view the ring's own
            // memory.
            b.ring.pop(recording_shared::monotonic_us());
            if (!sent)
                return CaptureError::RecipientClosed;
        }
        if (stopping())
            return lost_or_none();
    }
    return CaptureError::Lost;
}

void log_hand_over(recording_shared::FrameRing const& ring, std::uint32_t sample_rate_hz)
{
    logger()->info("dictation capture hand-over: {}", recording_shared::describe(ring.figures(), sample_rate_hz));
}

// Steps up to the end of the drain. The lease is released when this returns, so before
// the page hears anything about the end.
std::optional<CaptureError> capture(CaptureJob& job, PageSender& page)
{
    // Declared first and therefore destroyed last: on every return the stream is closed before
    // another capture can claim the lease.
    auto lease = shared::CaptureLease::claim();
    if (!lease)
        return CaptureError::Busy;

    std::shared_ptr<platform::AudioHost> host = job.options.host();
    if (!host)
        return CaptureError::MicrophoneUnavailable;
    auto device = select_input_device(*host, job.device_id ? std::optional<std::string_view>(*job.device_id) : std::nullopt);
    if (!device) {
        logger()->debug("dictation device selection failed: {}", device.error());
        return CaptureError::MicrophoneUnavailable;
    }
    auto config = (*device)->default_input_config();
    if (!config) {
        logger()->debug("dictation device has no default input config: {}", config.error());
        return CaptureError::MicrophoneUnavailable;
    }
    if (config->sample_rate_hz == 0 || config->channels == 0)
        return CaptureError::InvalidFormat;

    std::shared_ptr<Buffers> buffers;
    try {
        // Both callbacks hold a share, so the buffers live as long as the stream can still call
        // them.
        buffers = std::make_shared<Buffers>(config->channels, config->sample_rate_hz);
    } catch (std::bad_alloc const&) {
        return CaptureError::WorkerFailed;
    }

    switch (config->sample_format) {
    case platform::SampleFormat::F32:
    case platform::SampleFormat::I16:
    case platform::SampleFormat::U16: break;
    default: return CaptureError::InvalidFormat;
    }
    platform::DataCallback on_data = [b = buffers](platform::InputSamples samples) {
        std::visit([&](auto const& span) { on_samples(*b, span); }, samples);
    };
    platform::ErrorCallback on_error = [b = buffers](std::string const&) { b->lost.store(true); };
    auto stream = (*device)->build_input_stream(*config, std::move(on_data), std::move(on_error));
    if (!stream) {
        logger()->debug("dictation input stream could not be built: {}", stream.error());
        return CaptureError::MicrophoneUnavailable;
    }
    if (auto played = (*stream)->play(); !played) {
        logger()->debug("dictation input stream could not start: {}", played.error());
        return CaptureError::MicrophoneUnavailable;
    }

    // The starter hears of success only once the stream plays. If it has already given up, nobody
    // would stop this capture, so the device is closed at once.
    if (!job.handoff->offer(std::nullopt)) {
        stream->reset();
        return CaptureError::Cancelled;
    }

    auto const result = forward(*buffers, job, page, config->sample_rate_hz);
    stream->reset(); // the device stops; no callback runs after this
    log_hand_over(buffers->ring, config->sample_rate_hz);
    if (result)
        return result;
    // Checked again because a callback may have dropped audio after forward last looked and before
    // the stream closed.
    if (buffers->lost.load())
        return CaptureError::Lost;
    recording_shared::FrameChunk chunk;
    // Delivers what was recorded before the stop: with two chunks still queued, both reach the
    // page ahead of "stopped".
    while (buffers->ring.front(chunk)) {
        bool const sent = page.send(pcm_message(contiguous(*buffers, chunk), config->sample_rate_hz));
        buffers->ring.pop(recording_shared::monotonic_us());
        if (!sent)
            return CaptureError::RecipientClosed;
    }
    return std::nullopt;
}

}

DictationOptions with_defaults(DictationOptions options)
{
    if (!options.host)
        options.host = [] { return std::shared_ptr<platform::AudioHost>(platform::default_host()); };
    if (!options.now)
        options.now = [] { return SteadyClock::now(); };
    return options;
}

// Only the first answer counts. When a running capture is lost later, run_capture offers that
// error as well; it is refused here, and the page learns of it through the channel.
bool StartHandoff::offer(std::optional<CaptureError> result)
{
    std::lock_guard lock(m_mutex);
    if (m_abandoned || m_closed || m_result)
        return false;
    m_result = result;
    m_cv.notify_all();
    return true;
}

void StartHandoff::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

std::expected<void, CaptureError> StartHandoff::await(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate covers an answer given before the wait began as well as spurious wake-ups.
    m_cv.wait_for(lock, timeout, [this] { return m_result.has_value() || m_closed; });
    if (!m_result) {
        // Set under the mutex that offer takes, so an answer arriving just after the timeout is
        // refused and the thread ends its capture as Cancelled.
        m_abandoned = true;
        return std::unexpected(CaptureError::StartTimeout);
    }
    // The outer optional says whether the thread answered, the inner one whether that answer was
    // an error.
    if (*m_result)
        return std::unexpected(**m_result);
    return {};
}

void run_capture(CaptureJob job)
{
    // Linux keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), "dictation-captu");
    support::raise_thread_priority("dictation-capture");
    PageSender page(job.channel, *job.control);
    try {
        auto const failure = capture(job, page);
        if (failure) {
            (void)job.handoff->offer(*failure);
            logger()->warn("dictation native capture failed: {}", code(*failure));
        }
        page.end(failure);
    } catch (...) {
        // Set first, before any reporting that could throw again; finish reads it after joining
        // and returns WorkerFailed.
        job.control->abnormal_end.store(true);
        // An exception leaving a thread's function would terminate the process, so a second
        // failure during reporting is swallowed.
        try {
            (void)job.handoff->offer(CaptureError::WorkerFailed);
            logger()->error("dictation native capture failed: {}", code(CaptureError::WorkerFailed));
            page.end(CaptureError::WorkerFailed);
        } catch (...) {
        }
    }
    // Frees a starter still waiting if no offer went through. An answer already given stands, as
    // await looks at the result first.
    job.handoff->close();
    job.channel.release();
}

}
