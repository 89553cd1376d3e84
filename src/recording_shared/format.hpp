#pragma once
// Canonical audio (16 kHz, mono, s16le) and the 44-byte WAV header in front of every stored
// segment. Sizes and checksums sent to the service cover the PCM after the header only.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace nuvra::recording_shared {

inline constexpr std::uint32_t kCanonicalSampleRate = 16'000;
inline constexpr std::uint16_t kCanonicalChannels = 1;
inline constexpr std::uint16_t kCanonicalBitsPerSample = 16;
inline constexpr std::size_t kCanonicalBytesPerSample = 2;
inline constexpr std::uint32_t kCanonicalBytesPerSecond = kCanonicalSampleRate * kCanonicalBytesPerSample;
inline constexpr std::size_t kSegmentBytes = 320'000; // 10 s
inline constexpr std::uint64_t kSegmentDurationMs = 10'000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// Malformed canonical PCM (an odd byte count).
class PcmFormatError {
public:
    explicit PcmFormatError(std::size_t byte_length)
        : m_byte_length(byte_length)
    {
    }
    [[nodiscard]] std::size_t byte_length() const { return m_byte_length; }
    // "PCM byte length {} is not aligned to 2-byte Int16 samples."
    [[nodiscard]] std::string message() const;

private:
    std::size_t m_byte_length;
};

// Checks that a PCM payload holds whole 16-bit samples.
[[nodiscard]] std::expected<void, PcmFormatError> check_pcm_alignment(std::size_t byte_length);

// One float sample to canonical: clamp to [-1, 1], scale by 32768 below zero and 32767
// otherwise (single precision), truncate toward zero; NaN gives 0.
[[nodiscard]] inline std::int16_t f32_to_s16(float sample)
{
    if (sample != sample)
        return 0;
    // Written without data-dependent branches: audio signs are random, and mispredicted
    // branches would cost more than the arithmetic.
    float c = std::min(std::max(sample, -1.0f), 1.0f);
    float scale = 32767.0f + static_cast<float>(std::signbit(c)); // -0.0 scales to -0.0 either way
    // |c| <= 1 keeps c * scale within [-32768, 32767]: the s16 clamp never bites.
    return static_cast<std::int16_t>(c * scale);
}

// Converts and appends little-endian bytes (two per sample) to out.
void append_canonical_samples(std::span<float const> samples, std::vector<std::uint8_t>& out);

// The 44 bytes in front of a segment of data_size PCM bytes.
class WavSegmentHeader {
public:
    // Size fields saturate at 0xFFFFFFFF rather than wrap.
    // The header for data_size bytes of mono 16-bit PCM at sample_rate (canonical by default;
    // the microphone check writes its clips at the device's rate).
    [[nodiscard]] static std::array<std::uint8_t, kWavHeaderBytes> bytes_for(
        std::uint64_t data_size, std::uint32_t sample_rate = kCanonicalSampleRate);
};

// Header followed by the PCM: the content of a stored segment file.
[[nodiscard]] std::vector<std::uint8_t> wav_file_bytes(std::span<std::uint8_t const> pcm);

// The PCM after the header of a stored segment file. Errors: "WAV segment is shorter ({}
// bytes) than the 44-byte header.", the PcmFormatError text for an odd payload, "WAV
// segment holds {} bytes of PCM, more than the 320000 of a segment." and "WAV segment
// header does not describe {} bytes of 16 kHz mono 16-bit PCM." (any field but the ones
// the writer puts there: format, rate, channels, sizes).
[[nodiscard]] std::expected<std::span<std::uint8_t const>, std::string> wav_payload(std::span<std::uint8_t const> file);

}
