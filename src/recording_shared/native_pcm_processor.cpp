/*
 * Feeds captured mono frames through an optional resampler into a segmenter. push_frames queues
 * input in m_pending, resamples it in whole chunks through the scratch buffer m_resampled, and
 * hands the result to append_converted; with no resampler the frames go there directly. Frames
 * short of a chunk wait for the next call, so flush must follow the last push or that tail and the
 * unfinished segment are lost.
 */
#include "recording_shared/native_pcm_processor.hpp"

#include <fmt/format.h>

namespace nuvra::recording_shared {

NativePcmProcessor::NativePcmProcessor(std::uint32_t source_rate, std::optional<SincResampler> resampler)
    : m_source_rate(source_rate)
    , m_resampler(std::move(resampler))
{
    // Room for a leftover of under one chunk plus about a chunk of new input, so pushes of
    // ordinary size do not reallocate.
    m_pending.reserve(2 * SincResampler::kChunkFrames);
    if (m_resampler)
        m_resampled.reserve(m_resampler->output_frames_max());
}

std::expected<NativePcmProcessor, std::string> NativePcmProcessor::create(std::uint32_t source_rate)
{
    if (source_rate == 0)
        return std::unexpected(std::string("Native PCM processor requires a non-zero source sample rate."));
    if (source_rate == kCanonicalSampleRate)
        return NativePcmProcessor(source_rate, std::nullopt);
    auto resampler = SincResampler::create(source_rate, kCanonicalSampleRate);
    if (!resampler)
        return std::unexpected(fmt::format("Failed to construct native capture resampler: {}", resampler.error()));
    return NativePcmProcessor(source_rate, std::move(*resampler));
}

void NativePcmProcessor::append_converted(std::span<float const> samples, std::vector<PcmSegment>& segments)
{
    // Converted samples are whole s16 pairs, so the segmenter's alignment check (and its
    // "Failed to append native canonical PCM to segmenter" error) cannot trigger here.
    m_canonical_frames += samples.size();
    for (auto& segment : m_segmenter.append_samples(samples))
        segments.push_back(std::move(segment));
}

std::expected<std::vector<PcmSegment>, std::string> NativePcmProcessor::push_frames(std::span<float const> frames)
{
    std::vector<PcmSegment> segments;
    if (frames.empty())
        return segments;
    if (!m_resampler) {
        append_converted(frames, segments);
        return segments;
    }

    // With chunks of 4,096, 1,000 waiting frames and 8,000 new ones make 9,000: two chunks are
    // consumed and 808 frames stay for the next call.
    m_pending.insert(m_pending.end(), frames.begin(), frames.end());
    std::size_t const chunk = m_resampler->input_frames_next();
    std::size_t consumed = 0;
    std::expected<void, std::string> outcome;
    while (m_pending.size() - consumed >= chunk) {
        // process appends to its output, so without this the previous chunk's samples would be
        // segmented a second time.
        m_resampled.clear();
        auto done = m_resampler->process(std::span(m_pending).subspan(consumed, chunk), m_resampled);
        if (!done) {
            outcome = std::unexpected(fmt::format("Failed to resample native capture frames: {}", done.error()));
            break;
        }
        // Advanced only after success, so the erase below leaves a failing chunk in the queue.
        consumed += chunk;
        append_converted(m_resampled, segments);
    }
    // One erase per call keeps the front removal linear.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!outcome)
        return std::unexpected(outcome.error());
    return segments;
}

std::expected<std::vector<PcmSegment>, std::string> NativePcmProcessor::flush()
{
    std::vector<PcmSegment> segments;
    if (m_resampler && !m_pending.empty()) {
        m_resampled.clear();
        auto produced = m_resampler->process_partial(m_pending, m_resampled);
        if (!produced)
            return std::unexpected(fmt::format("Failed to flush native partial resampler frames: {}", produced.error()));
        // The padded chunk yields output for its zeros too; only the share of the real frames is
        // kept. At 48 kHz, 100 pending frames keep 34 outputs. The count needs m_pending, so it
        // comes before the clear.
        auto keep = std::min<std::uint64_t>(m_resampler->output_frames_for(m_pending.size()), m_resampled.size());
        m_resampled.resize(static_cast<std::size_t>(keep));
        m_pending.clear();
        append_converted(m_resampled, segments);
    }
    if (auto last = m_segmenter.finish())
        segments.push_back(std::move(*last));
    return segments;
}

}
