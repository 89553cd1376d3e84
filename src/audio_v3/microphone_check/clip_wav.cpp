/*
 * Builds the clip in one buffer: the shared header writer supplies the first bytes, then each
 * sample is appended low byte first.
 */
#include "audio_v3/microphone_check/clip_wav.hpp"

#include "recording_shared/format.hpp"

namespace nuvra::audio_v3::microphone_check {

std::vector<std::uint8_t> clip_wav_bytes(std::span<std::int16_t const> samples, std::uint32_t sample_rate)
{
    auto const header = recording_shared::WavSegmentHeader::bytes_for(std::uint64_t { samples.size() } * 2, sample_rate);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.reserve(kClipWavHeaderBytes + samples.size() * 2);
    for (std::int16_t sample : samples) {
        // The sample -2 becomes 0xFFFE, so FE is appended before FF whatever the host's byte
        // order.
        auto bits = static_cast<std::uint16_t>(sample);
        out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return out;
}

}
