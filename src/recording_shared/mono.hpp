#pragma once
// Interleaved input buffers to mono float frames, inside the real-time audio callback:
// no allocation, no system call, nothing touched but the arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace nuvra::recording_shared {

// One sample as a float: f32 unchanged; i16 x / 32768; u16 (x - 32768) / 32768. The largest
// integer values give 32767 / 32768, not 1.0.
[[nodiscard]] constexpr float sample_to_f32(float x) { return x; }
[[nodiscard]] constexpr float sample_to_f32(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
[[nodiscard]] constexpr float sample_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

// The frame walk itself, with the conversion of one sample as a parameter: consumer(float)
// once per complete frame with the mean of convert(sample) over the frame's channels.
template<typename Sample, typename Convert, typename Consumer>
void for_each_frame_mean(std::span<Sample const> samples, std::size_t channels, Convert&& convert, Consumer&& consumer)
{
    if (channels == 0)
        return;
    std::size_t const frames = samples.size() / channels;
    float const divisor = static_cast<float>(channels);
    Sample const* at = samples.data();
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = -0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += convert(at[c]);
        at += channels;
        consumer(sum / divisor);
    }
}

// Calls consumer(float) once per complete frame, in order, with the mean of the frame's
// channels (summed in channel order from -0.0f, divided by the channel count). Not
// clamped. channels == 0 does nothing; a trailing partial frame is ignored.
template<typename Sample, typename Consumer>
requires(std::is_same_v<Sample, float> || std::is_same_v<Sample, std::int16_t> || std::is_same_v<Sample, std::uint16_t>) void for_each_mono_frame(std::span<Sample const> samples, std::size_t channels, Consumer&& consumer)
{
    for_each_frame_mean(
        samples, channels, [](Sample x) { return sample_to_f32(x); }, std::forward<Consumer>(consumer));
}

// The same over a raw callback buffer of sample_count interleaved samples.
template<typename Sample, typename Consumer>
void for_each_mono_frame(Sample const* samples, std::size_t sample_count, std::size_t channels, Consumer&& consumer)
{
    for_each_mono_frame(std::span<Sample const>(samples, sample_count), channels, std::forward<Consumer>(consumer));
}

}
