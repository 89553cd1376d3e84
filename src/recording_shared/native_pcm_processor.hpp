#pragma once
// Mono float frames at the source rate in, canonical 10-second segments out: resampling
// to 16 kHz in fixed chunks of 4,096 frames, conversion to s16, segmenting. Owned by the
// thread that writes the recording; buffers are reused between calls.

#include "recording_shared/resampler.hpp"
#include "recording_shared/segmenter.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvra::recording_shared {

class NativePcmProcessor {
public:
    // 16,000 passes through without resampling. Errors: "Native PCM processor requires a
    // non-zero source sample rate." and "Failed to construct native capture resampler: {}".
    [[nodiscard]] static std::expected<NativePcmProcessor, std::string> create(std::uint32_t source_rate);

    // The segments these frames complete, often none. Error: "Failed to resample native
    // capture frames: {}" (the failing chunk stays pending, and segments completed earlier
    // in the same call are dropped with the call).
    [[nodiscard]] std::expected<std::vector<PcmSegment>, std::string> push_frames(std::span<float const> frames);

    // Once, when the input ends: the pending frames as one zero-padded partial chunk (at
    // most ceil(ratio * pending) outputs kept), then the short last segment if any.
    // Error: "Failed to flush native partial resampler frames: {}", with no last segment.
    [[nodiscard]] std::expected<std::vector<PcmSegment>, std::string> flush();

    [[nodiscard]] std::uint32_t source_rate() const { return m_source_rate; }
    [[nodiscard]] std::size_t pending_frames() const { return m_pending.size(); }
    // 16 kHz frames produced so far (cut into segments or still pending in the segmenter).
    [[nodiscard]] std::uint64_t canonical_frames() const { return m_canonical_frames; }

private:
    NativePcmProcessor(std::uint32_t source_rate, std::optional<SincResampler> resampler);
    void append_converted(std::span<float const> samples, std::vector<PcmSegment>& segments);

    std::uint32_t m_source_rate;
    std::optional<SincResampler> m_resampler;
    std::vector<float> m_pending;
    std::vector<float> m_resampled;
    PcmSegmenter m_segmenter;
    std::uint64_t m_canonical_frames { 0 };
};

}
