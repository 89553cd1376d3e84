#pragma once
// The microphone-check clip as a WAV file in memory: the 44-byte header (integer PCM, mono,
// 16 bits, at the device's own rate) followed by the samples, signed 16-bit little-endian.

#include <cstdint>
#include <span>
#include <vector>

namespace nuvra::audio_v3::microphone_check {

inline constexpr std::size_t kClipWavHeaderBytes = 44;

// Size fields saturate at 4,294,967,295 rather than wrap.
[[nodiscard]] std::vector<std::uint8_t> clip_wav_bytes(std::span<std::int16_t const> samples, std::uint32_t sample_rate);

}
