#pragma once
// A clip of interleaved audio held in memory with its configuration: what the synthetic
// input backend plays. Read from WAV files (integer PCM of 8 to 32 bits, IEEE float of 32
// or 64 bits, plain or WAVE_FORMAT_EXTENSIBLE) or built from samples in tests.

#include "platform/audio_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace nuvra::platform {

struct AudioClip {
    StreamConfig config;
    // Whole frames of little-endian samples in config.sample_format.
    std::vector<std::byte> data;

    [[nodiscard]] std::size_t frame_bytes() const { return sample_format_bytes(config.sample_format) * config.channels; }
    [[nodiscard]] std::size_t frames() const { return frame_bytes() == 0 ? 0 : data.size() / frame_bytes(); }

    // A clip of F32, I16 or U16 samples (the type decides the format).
    template<typename T>
    [[nodiscard]] static AudioClip from_samples(std::span<T const> samples, std::uint16_t channels, std::uint32_t sample_rate_hz);
};

// Parses a RIFF/WAVE file. Data beyond the file's end (streamed WAVs that never wrote their
// sizes) is cut to the bytes present, rounded down to whole frames.
[[nodiscard]] std::expected<AudioClip, std::string> parse_wav(std::span<std::byte const> bytes);
[[nodiscard]] std::expected<AudioClip, std::string> load_wav(std::filesystem::path const& path);

template<typename T>
AudioClip AudioClip::from_samples(std::span<T const> samples, std::uint16_t channels, std::uint32_t sample_rate_hz)
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>);
    constexpr SampleFormat format = std::is_same_v<T, float> ? SampleFormat::F32
        : std::is_same_v<T, std::int16_t>                   ? SampleFormat::I16
                                                            : SampleFormat::U16;
    AudioClip clip { .config = { channels, sample_rate_hz, format }, .data = std::vector<std::byte>(samples.size_bytes()) };
    if (!samples.empty())
        std::memcpy(clip.data.data(), samples.data(), samples.size_bytes());
    if (channels != 0)
        clip.data.resize(clip.data.size() / clip.frame_bytes() * clip.frame_bytes());
    return clip;
}

}
