#pragma once
// A clip of interleaved audio held in memory with its configuration, and WAV files read in
// place: what the synthetic input backend plays. WAV files may hold integer PCM of 8 to 32
// bits or IEEE float of 32 or 64 bits, plain or WAVE_FORMAT_EXTENSIBLE; clips may also be
// built from samples in tests.

#include "platform/audio_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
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

// Where a WAV file keeps its samples, found from its chunk headers alone.
struct WavLayout {
    StreamConfig config;
    std::uint64_t data_offset { 0 };
    std::uint64_t data_bytes { 0 }; // whole frames, cut to the bytes present
};

// Fills the buffer from `offset` of a source of `size` bytes (the parser reads only within it).
using WavReader = std::function<std::expected<void, std::string>(std::uint64_t offset, std::span<std::byte> buffer)>;
[[nodiscard]] std::expected<WavLayout, std::string> parse_wav_layout(std::uint64_t size, WavReader const& read);

// A WAV file kept open and read a piece at a time where its samples lie: opening one costs
// the same whatever its length. Reads may come from several threads at once.
class WavFile {
public:
    [[nodiscard]] static std::expected<WavFile, std::string> open(std::filesystem::path const& path);
    WavFile(WavFile&& other) noexcept;
    WavFile& operator=(WavFile&& other) noexcept;
    WavFile(WavFile const&) = delete;
    WavFile& operator=(WavFile const&) = delete;
    ~WavFile();

    [[nodiscard]] WavLayout const& layout() const { return m_layout; }
    [[nodiscard]] std::size_t frame_bytes() const { return sample_format_bytes(m_layout.config.sample_format) * m_layout.config.channels; }
    [[nodiscard]] std::size_t frames() const { return static_cast<std::size_t>(m_layout.data_bytes / frame_bytes()); }
    // Reads `count` frames from frame `position` (both within frames()) into `out`.
    [[nodiscard]] std::expected<void, std::string> read_frames(std::size_t position, std::size_t count, std::byte* out) const;

private:
    WavFile(int fd, std::filesystem::path path, WavLayout layout);

    int m_fd { -1 };
    std::filesystem::path m_path;
    WavLayout m_layout;
};

template<typename T>
AudioClip AudioClip::from_samples(std::span<T const> samples, std::uint16_t channels, std::uint32_t sample_rate_hz)
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>);
    constexpr SampleFormat format = std::is_same_v<T, float> ? SampleFormat::F32
        : std::is_same_v<T, std::int16_t>                    ? SampleFormat::I16
                                                             : SampleFormat::U16;
    AudioClip clip { .config = { channels, sample_rate_hz, format }, .data = std::vector<std::byte>(samples.size_bytes()) };
    if (!samples.empty())
        std::memcpy(clip.data.data(), samples.data(), samples.size_bytes());
    if (channels != 0)
        clip.data.resize(clip.data.size() / clip.frame_bytes() * clip.frame_bytes());
    return clip;
}

}
