/*
 * Records one microphone clip at a time in a lock-guarded slot. Start opens the device and fills
 * the slot; from then on the audio callback writes samples and level into a ClipShared that it
 * co-owns, without touching the slot. Level queries read the latest value through the slot. Stop
 * and discard empty the slot under its lock and close the stream after releasing it; stop then
 * turns the samples into a WAV.
 */
#include "audio_v3/microphone_check/clip_recorder.hpp"

#include "audio_v3/dictation/capture_event.hpp"
#include "audio_v3/dictation/select_input_device.hpp"
#include "audio_v3/microphone_check/clip_wav.hpp"
#include "recording_shared/mono.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <variant>

namespace nuvra::audio_v3::microphone_check {

namespace {

constexpr std::string_view kLockPoisoned = "Clip recorder lock poisoned.";

auto logger() { return support::log::get("nuvra::audio_v3::microphone_check::clip_recorder"); }

std::unexpected<std::string> poisoned() { return std::unexpected(std::string(kLockPoisoned)); }

// clamp(mean, -1, 1) × 32767, truncated toward zero: -1.5 gives -32767, never -32768.
std::int16_t clip_sample(float mean)
{
    // NaN passes through clamp, and converting it to an integer is undefined, so it becomes
    // silence. An ordinary 0.5 gives 16383.
    if (std::isnan(mean))
        return 0;
    return static_cast<std::int16_t>(std::clamp(mean, -1.0f, 1.0f) * 32767.0f);
}

// Root mean square of every sample, all channels, before the mono mix.
template<typename Sample>
float interleaved_level(std::span<Sample const> samples)
{
    // Avoids dividing by zero below.
    if (samples.empty())
        return 0.0f;
    // Measured before mixing, so opposite channels don't cancel: a stereo frame of 0.5 and -0.5
    // has level 0.5, though its mean is 0.
    double sum = 0.0;
    for (Sample sample : samples) {
        double const value = recording_shared::sample_to_f32(sample);
        sum += value * value;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}

ClipShared::ClipShared(std::size_t room)
    : m_room(room)
{
    // Allocated up front so that push_back, bounded by m_room, doesn't allocate in the audio
    // callback.
    m_samples.reserve(room);
}

template<typename Sample>
void ClipShared::append(std::span<Sample const> samples, std::size_t channels)
{
    // Set before the lock is tried, so the meter keeps moving when this buffer is dropped or the
    // clip is full.
    set_level(interleaved_level(samples));
    std::unique_lock lock(m_samples_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    recording_shared::for_each_mono_frame(samples, channels, [this](float mean) {
        // Once full, further frames are discarded, but the clip stays active until it is stopped
        // or discarded.
        if (m_samples.size() < m_room)
            m_samples.push_back(clip_sample(mean));
    });
}

std::vector<std::int16_t> ClipShared::take_samples()
{
    std::lock_guard lock(m_samples_mutex);
    // Leaves a vector without the reserved capacity, so an append after this would allocate in the
    // callback.
    return std::exchange(m_samples, {});
}

V3ClipRecorderManager::V3ClipRecorderManager()
    : V3ClipRecorderManager(ClipRecorderOptions {})
{
}

V3ClipRecorderManager::V3ClipRecorderManager(ClipRecorderOptions options)
    : m_options(std::move(options))
{
    // Only stores the factory; the host is made at each start.
    if (!m_options.host)
        m_options.host = [] { return std::shared_ptr<platform::AudioHost>(platform::default_host()); };
}

std::expected<V3ClipRecorderStatus, std::string> audio_v3_clip_recorder_start(
    V3ClipRecorderManager& manager, std::optional<std::string> device_id)
{
    // The lock is held while the device opens, so two starts can't both find the slot empty. The
    // lambda's own errors sit inside the outer result, whose failure stands for the lock.
    auto result = manager.slot().with([&](std::optional<ActiveClipRecording>& slot) -> std::expected<V3ClipRecorderStatus, std::string> {
        if (slot) {
            // Asking again for the same microphone is harmless; asking for another would
            // silently record the wrong one.
            if (device_id != slot->device_id)
                return std::unexpected(std::string("A clip recording is already running on another input device; stop or discard it first."));
            return V3ClipRecorderStatus { true, slot->shared->level() };
        }

        auto host = manager.options().host();
        if (!host)
            return std::unexpected(std::string("No default input device is available."));
        // An error returned from here on leaves the slot empty, and the locals close whatever was
        // opened.
        auto device = NUVRA_TRY_VALUE(dictation::select_input_device(*host, device_id ? std::optional<std::string_view>(*device_id) : std::nullopt));
        auto config = device->default_input_config();
        if (!config)
            return std::unexpected(fmt::format("Failed to read input config: {}", config.error()));
        if (config->channels == 0)
            return std::unexpected(std::string("Input device reports zero channels."));
        // A clip at 0 Hz would be a WAV no player can open.
        if (config->sample_rate_hz == 0)
            return std::unexpected(std::string("Input device reports a zero sample rate."));

        std::shared_ptr<ClipShared> clip;
        try {
            // Multiplied as size_t: 48000 Hz for 60 s reserves 2,880,000 samples, or 5,760,000
            // bytes. A failed allocation becomes an error text instead of an exception.
            clip = std::make_shared<ClipShared>(std::size_t { config->sample_rate_hz } * kClipSeconds);
        } catch (std::exception const&) {
            return std::unexpected(fmt::format("Failed to build input stream: no memory for {} s at {} Hz", kClipSeconds, config->sample_rate_hz));
        }

        switch (config->sample_format) {
        case platform::SampleFormat::F32:
        case platform::SampleFormat::I16:
        case platform::SampleFormat::U16: break;
        default: return std::unexpected(fmt::format("Unsupported sample format: {}", platform::sample_format_name(config->sample_format)));
        }
        std::size_t const channels = config->channels;
        // Holds its own reference to the clip and never takes the slot's lock, so it can run while
        // this start still holds that lock.
        platform::DataCallback on_data = [clip, channels](platform::InputSamples samples) {
            std::visit([&](auto const& span) { clip->append(span, channels); }, samples);
        };
        platform::ErrorCallback on_error = [](std::string const& error) { logger()->warn("audio_v3 clip recorder stream error: {}", error); };
        auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
        if (!stream)
            return std::unexpected(fmt::format("Failed to build input stream: {}", stream.error()));
        if (auto played = (*stream)->play(); !played)
            return std::unexpected(fmt::format("Failed to start input stream: {}", played.error()));

        // Filled only after play succeeded, so an occupied slot means a stream that was started.
        // The device id is kept as requested, for the comparison a repeated start makes.
        slot = ActiveClipRecording { .host = std::move(host), .shared = std::move(clip), .stream = std::move(*stream), .sample_rate = config->sample_rate_hz, .device_id = device_id };
        return V3ClipRecorderStatus { true, 0.0f };
    });
    if (!result)
        return poisoned();
    return std::move(*result);
}

std::expected<V3ClipRecorderStatus, std::string> audio_v3_clip_recorder_level(V3ClipRecorderManager& manager)
{
    auto status = manager.slot().with([](std::optional<ActiveClipRecording>& slot) {
        if (!slot)
            return V3ClipRecorderStatus { false, 0.0f };
        // The level of the latest callback, neither a peak nor an average; it stays the same until
        // the next callback.
        return V3ClipRecorderStatus { true, slot->shared->level() };
    });
    if (!status)
        return poisoned();
    return *status;
}

std::expected<host::Bytes, std::string> audio_v3_clip_recorder_stop(V3ClipRecorderManager& manager)
{
    // Moves the recording out under the lock, leaving the slot free for a new start while the old
    // stream is still closing.
    auto taken = manager.slot().with([](std::optional<ActiveClipRecording>& slot) { return std::exchange(slot, std::nullopt); });
    if (!taken)
        return poisoned();
    // The outer result tells whether the lock worked, the inner optional whether a clip was
    // running.
    if (!*taken)
        return std::unexpected(std::string("No clip recording is active."));
    ActiveClipRecording recording = std::move(**taken);
    recording.stream.reset(); // the device stops; no callback runs after this
    // With the stream gone no callback competes for the samples, so the clip is complete.
    auto samples = recording.shared->take_samples();
    return clip_wav_bytes(samples, recording.sample_rate);
}

std::expected<void, std::string> audio_v3_clip_recorder_discard(V3ClipRecorderManager& manager)
{
    // The recording is destroyed when this function returns, stream first and host last, and its
    // samples go with it. An empty slot also counts as success.
    auto taken = manager.slot().with([](std::optional<ActiveClipRecording>& slot) { return std::exchange(slot, std::nullopt); });
    if (!taken)
        return poisoned();
    return {};
}

}
