/*
 * Both append paths fill one pending buffer up to the segment size, cut it once it is full and
 * carry the rest over to the next call. A cut moves the buffer out, gives the segment the next
 * index and starts a fresh buffer, so indexes run from 0 without gaps. Whatever comes after finish
 * starts a new segment.
 */
#include "recording_shared/segmenter.hpp"

#include "support/try.hpp"

#include <algorithm>

namespace nuvra::recording_shared {

// Example: 48 bytes give 48 / 32 = 1 plus (16 + 16) / 32 = 1, so 1.5 ms becomes 2.
std::uint64_t pcm_duration_ms(std::uint64_t byte_size)
{
    // (r * 1000 + 16000) / 32000 == (r + 16) / 32, split so that no u64 input wraps.
    return byte_size / 32 + (byte_size % 32 + 16) / 32;
}

PcmSegmenter::PcmSegmenter() { m_pending.reserve(kSegmentBytes); }

PcmSegment PcmSegmenter::take_pending()
{
    PcmSegment segment;
    // The size must be read before the move below empties the buffer.
    segment.byte_size = m_pending.size();
    segment.duration_ms = pcm_duration_ms(segment.byte_size);
    segment.segment_index = m_next_index++;
    segment.bytes = std::move(m_pending);
    m_pending = {};
    m_pending.reserve(kSegmentBytes);
    return segment;
}

std::expected<std::vector<PcmSegment>, PcmFormatError> PcmSegmenter::append(std::span<std::uint8_t const> bytes)
{
    NUVRA_TRY(check_pcm_alignment(bytes.size()));
    std::vector<PcmSegment> segments;
    while (!bytes.empty()) {
        auto take = std::min(bytes.size(), kSegmentBytes - m_pending.size());
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (m_pending.size() == kSegmentBytes)
            segments.push_back(take_pending());
    }
    return segments;
}

std::vector<PcmSegment> PcmSegmenter::append_samples(std::span<float const> samples)
{
    std::vector<PcmSegment> segments;
    while (!samples.empty()) {
        // Room is counted in whole samples. The buffer must hold whole samples too, or take could
        // become 0 and the loop would not end.
        auto take = std::min(samples.size(), (kSegmentBytes - m_pending.size()) / kCanonicalBytesPerSample);
        append_canonical_samples(samples.first(take), m_pending);
        samples = samples.subspan(take);
        if (m_pending.size() == kSegmentBytes)
            segments.push_back(take_pending());
    }
    return segments;
}

std::optional<PcmSegment> PcmSegmenter::finish()
{
    if (m_pending.empty())
        return std::nullopt;
    return take_pending();
}

}
