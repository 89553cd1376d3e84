#pragma once
// Windowed-sinc resampler with a fixed input chunk, for mono float frames.
//
// Kernel, in input-sample units d over the span [-64, 64]:
//   h(d) = c * sinc(c * d) * w(d)^2 / G
// where sinc(x) = sin(pi x) / (pi x), c = 0.95 * min(1, output_rate / input_rate) (the
// cutoff at 0.95 of the lower Nyquist frequency), w is the four-term Blackman-Harris
// window stretched over the span (w(d) = BH((d + 64) / 128)), and G makes the average sum
// of the 128 sub-filters 1 (unity gain at DC). h is tabulated at 128 positions per input
// sample and linearly interpolated between them.
//
// Output n is the kernel centred on input position n * input_rate / output_rate - 64: the
// output starts with the filter's delay of 64 input samples (no compensation), and output
// n needs input frames up to floor(n * input_rate / output_rate). Positions are tracked as
// exact fractions, so the output count after N input frames is exactly
// ceil(N * output_rate / input_rate) and never drifts. Owned by one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nuvra::recording_shared {

class SincResampler {
public:
    static constexpr std::size_t kSincLength = 128;
    static constexpr std::size_t kOversampling = 128;
    static constexpr double kCutoff = 0.95;
    static constexpr std::size_t kChunkFrames = 4096;
    // The ratio is fixed at construction; this bounds what the output buffers must hold.
    static constexpr double kMaxRelativeRatio = 1.01;

    // Fails for a zero rate or a ratio outside [1/256, 256].
    [[nodiscard]] static std::expected<SincResampler, std::string> create(std::uint32_t input_rate, std::uint32_t output_rate);

    [[nodiscard]] double ratio() const { return static_cast<double>(m_output_rate) / static_cast<double>(m_input_rate); }
    [[nodiscard]] std::size_t input_frames_next() const { return kChunkFrames; }
    [[nodiscard]] std::size_t output_frames_max() const;
    // ceil(frames * ratio), exactly.
    [[nodiscard]] std::uint64_t output_frames_for(std::uint64_t input_frames) const;

    // Resamples exactly one chunk of kChunkFrames frames, appending the outputs to out.
    // Returns how many were appended (ceil(ratio * 4096) or one fewer).
    [[nodiscard]] std::expected<std::size_t, std::string> process(std::span<float const> chunk, std::vector<float>& out);
    // Resamples fewer than kChunkFrames frames padded with zeros to a full chunk; the caller
    // keeps the first output_frames_for(frames.size()) outputs.
    [[nodiscard]] std::expected<std::size_t, std::string> process_partial(std::span<float const> frames, std::vector<float>& out);

private:
    SincResampler(std::uint32_t input_rate, std::uint32_t output_rate);
    void build_kernels();
    std::size_t run_chunk(std::vector<float>& out);
    void advance();

    std::uint32_t m_input_rate;
    std::uint32_t m_output_rate;
    // Input step per output as step_int + step_rem / m_den (exact).
    std::uint64_t m_den { 1 };
    std::uint64_t m_step_int { 0 };
    std::uint64_t m_step_rem { 0 };
    // Next output's newest input frame, relative to the current chunk, and its phase.
    std::uint64_t m_pos { 0 };
    std::uint64_t m_pos_rem { 0 };
    // kSincLength frames of history, then the chunk.
    std::vector<float> m_buffer;
    // Either one interpolated kernel per distinct phase (when the phases repeat with a
    // short period) or the kOversampling + 1 tabulated sub-filters to interpolate at run time.
    bool m_per_phase { false };
    struct FreeDeleter {
        void operator()(float* p) const;
    };
    // 64-byte aligned, so kernel loads never straddle cache lines.
    std::unique_ptr<float[], FreeDeleter> m_kernels;
    static std::unique_ptr<float[], FreeDeleter> allocate_aligned(std::size_t count);
    using DotFn = float (*)(float const*, float const*);
    using Dot4Fn = void (*)(float const* const*, float const* const*, float*);
    using FirGroupFn = void (*)(float const*, float const*, std::size_t, std::size_t, float*, std::size_t);
    DotFn m_dot;
    Dot4Fn m_dot4;
    FirGroupFn m_fir_group;
    // Position and phase of the first den outputs of a chunk.
    std::vector<std::uint64_t> m_group_pos;
    std::vector<std::uint64_t> m_group_rem;
};

}
