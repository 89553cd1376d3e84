#include "audio_v3/dictation/capture_thread.hpp"

#include "audio_v3/dictation/capture_event.hpp"
#include "audio_v3/dictation/select_input_device.hpp"
#include "audio_v3/dictation/spsc_ring.hpp"
#include "audio_v3/shared/capture_lease.hpp"
#include "audio_v3/shared/mono.hpp"
#include "support/log.hpp"

#include <array>
#include <pthread.h>
#include <semaphore>
#include <variant>
#include <vector>

namespace nuvra::audio_v3::dictation {

namespace {

auto logger() { return support::log::get("nuvra::audio_v3::dictation::capture_thread"); }

// The pooled buffers and the two rings between the real-time callback and the thread.
// Buffer indices travel through the rings; each buffer belongs to exactly one side at a time.
struct Buffers {
    explicit Buffers(std::size_t channel_count)
        : channels(channel_count)
    {
        for (std::uint8_t i = 0; i < kBufferCount; ++i) {
            buffers[i].reserve(kBufferFrames);
            (void)pool.try_push(i);
        }
    }

    std::size_t const channels;
    std::array<std::vector<float>, kBufferCount> buffers;
    SpscRing<std::uint8_t, kBufferCount> filled; // callback → thread
    SpscRing<std::uint8_t, kBufferCount> pool;   // thread → callback
    // Counts filled buffers so the thread can sleep until one arrives; released after each
    // push, never waited on by the callback.
    std::counting_semaphore<kBufferCount> filled_count { 0 };
    std::atomic<bool> lost { false };
};

// Real-time: never blocks, never allocates (buffers hold kBufferFrames already).
template<typename Sample>
void on_samples(Buffers& b, std::span<Sample const> samples)
{
    std::size_t const frames = samples.size() / b.channels;
    if (frames > kBufferFrames) {
        b.lost.store(true);
        return;
    }
    auto const index = b.pool.try_pop();
    if (!index) {
        b.lost.store(true);
        return;
    }
    auto& buffer = b.buffers[*index];
    buffer.clear();
    shared::for_each_mono_frame(samples, b.channels, [&buffer](float mono) { buffer.push_back(mono); });
    if (!b.filled.try_push(*index)) {
        b.lost.store(true);
        return;
    }
    b.filled_count.release();
}

// The page's channel, remembering whether it still listens and what the ending sent.
class PageSender {
public:
    PageSender(host::Channel& channel, CaptureControl& control)
        : m_channel(channel)
        , m_control(control)
    {
    }

    bool send(support::json::Json const& message)
    {
        if (m_channel.send(message))
            return true;
        m_control.recipient_gone.store(true);
        return false;
    }

    // At most one "error", then always "stopped", once.
    void end(std::optional<CaptureError> failure)
    {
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
    host::Channel& m_channel;
    CaptureControl& m_control;
    bool m_error_sent { false };
    bool m_stopped { false };
};

std::optional<CaptureError> forward(Buffers& b, CaptureJob const& job, PageSender& page, std::uint32_t sample_rate)
{
    auto const& o = job.options;
    auto const stopping = [&] { return job.control->stop.load(); };
    auto const lost_or_none = [&]() -> std::optional<CaptureError> {
        if (b.lost.load())
            return CaptureError::Lost;
        return std::nullopt;
    };

    auto const start = o.now();
    auto last_buffer = start;
    if (stopping())
        return lost_or_none();
    while (!b.lost.load()) {
        auto const now = o.now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - start) > o.duration_limit)
            return CaptureError::DurationExceeded;
        if (now - last_buffer > o.gap_limit)
            break;
        if (b.filled_count.try_acquire_for(o.slice)) {
            // Pushed before released, so a token always has its buffer.
            if (auto const index = b.filled.try_pop()) {
                last_buffer = o.now();
                auto& buffer = b.buffers[*index];
                if (!page.send(pcm_message(buffer, sample_rate)))
                    return CaptureError::RecipientClosed;
                buffer.clear();
                if (!b.pool.try_push(*index))
                    return CaptureError::BufferOverflow;
            }
        }
        if (stopping())
            return lost_or_none();
    }
    return CaptureError::Lost;
}

// Steps up to the end of the drain. The lease is released when this returns, so before
// the page hears anything about the end.
std::optional<CaptureError> capture(CaptureJob& job, PageSender& page)
{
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
        buffers = std::make_shared<Buffers>(config->channels);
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

    if (!job.handoff->offer(std::nullopt)) {
        stream->reset();
        return CaptureError::Cancelled;
    }

    auto const result = forward(*buffers, job, page, config->sample_rate_hz);
    stream->reset(); // the device stops; no callback runs after this
    if (result)
        return result;
    if (buffers->lost.load())
        return CaptureError::Lost;
    while (auto const index = buffers->filled.try_pop()) {
        if (!page.send(pcm_message(buffers->buffers[*index], config->sample_rate_hz)))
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
    m_cv.wait_for(lock, timeout, [this] { return m_result.has_value() || m_closed; });
    if (!m_result) {
        m_abandoned = true;
        return std::unexpected(CaptureError::StartTimeout);
    }
    if (*m_result)
        return std::unexpected(**m_result);
    return {};
}

void run_capture(CaptureJob job)
{
    // Linux keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), "dictation-captu");
    PageSender page(job.channel, *job.control);
    try {
        auto const failure = capture(job, page);
        if (failure) {
            (void)job.handoff->offer(*failure);
            logger()->warn("dictation native capture failed: {}", code(*failure));
        }
        page.end(failure);
    } catch (...) {
        job.control->abnormal_end.store(true);
        try {
            (void)job.handoff->offer(CaptureError::WorkerFailed);
            logger()->error("dictation native capture failed: {}", code(CaptureError::WorkerFailed));
            page.end(CaptureError::WorkerFailed);
        } catch (...) {
        }
    }
    job.handoff->close();
    job.channel.release();
}

}
