#include "audio_v3/microphone_check/clip_wav.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nuvra::audio_v3::microphone_check {

namespace {

std::uint32_t saturate(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

void put_u16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

void put_tag(std::uint8_t* at, char const (&tag)[5]) { std::memcpy(at, tag, 4); }

}

std::vector<std::uint8_t> clip_wav_bytes(std::span<std::int16_t const> samples, std::uint32_t sample_rate)
{
    std::uint64_t const data_size = std::uint64_t { samples.size() } * 2;
    std::vector<std::uint8_t> out(kClipWavHeaderBytes + samples.size() * 2);
    std::uint8_t* h = out.data();
    put_tag(h + 0, "RIFF");
    put_u32(h + 4, saturate(data_size + 36));
    put_tag(h + 8, "WAVE");
    put_tag(h + 12, "fmt ");
    put_u32(h + 16, 16);
    put_u16(h + 20, 1); // integer PCM
    put_u16(h + 22, 1); // mono
    put_u32(h + 24, sample_rate);
    put_u32(h + 28, saturate(std::uint64_t { sample_rate } * 2));
    put_u16(h + 32, 2);  // bytes per frame
    put_u16(h + 34, 16); // bits per sample
    put_tag(h + 36, "data");
    put_u32(h + 40, saturate(data_size));
    std::uint8_t* at = h + kClipWavHeaderBytes;
    for (std::int16_t sample : samples) {
        put_u16(at, static_cast<std::uint16_t>(sample));
        at += 2;
    }
    return out;
}

}
