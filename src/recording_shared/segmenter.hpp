#pragma once
// Cuts canonical PCM into 320,000-byte (10 s) segments; only the last one of a recording
// may be shorter. Owned by one thread.

#include "recording_shared/format.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace nuvra::recording_shared {

struct PcmSegment {
    std::vector<std::uint8_t> bytes;
    std::uint64_t segment_index { 0 };
    std::uint64_t byte_size { 0 };
    std::uint64_t duration_ms { 0 };
};

// floor((bytes * 1000 + 16000) / 32000): bytes / 32 ms, rounded half up.
[[nodiscard]] std::uint64_t pcm_duration_ms(std::uint64_t byte_size);

class PcmSegmenter {
public:
    PcmSegmenter();

    // Appends canonical bytes and returns the segments they complete (often none).
    [[nodiscard]] std::expected<std::vector<PcmSegment>, PcmFormatError> append(std::span<std::uint8_t const> bytes);
    // Converts float samples to canonical straight into the pending buffer (no
    // intermediate copy) and returns the segments they complete.
    [[nodiscard]] std::vector<PcmSegment> append_samples(std::span<float const> samples);
    // Emits what is pending as the last, shorter segment; nothing when nothing is pending.
    [[nodiscard]] std::optional<PcmSegment> finish();

    [[nodiscard]] std::size_t pending_bytes() const { return m_pending.size(); }
    [[nodiscard]] std::uint64_t next_index() const { return m_next_index; }

private:
    PcmSegment take_pending();

    // Capacity is one full segment, so a cut segment takes the buffer without copying.
    std::vector<std::uint8_t> m_pending;
    std::uint64_t m_next_index { 0 };
};

}
