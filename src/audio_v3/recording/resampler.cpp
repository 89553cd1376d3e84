/*
 * Converts the sample rate of float audio by an arbitrary ratio with a windowed-sinc filter, one
 * fixed-size chunk at a time. The constructor reduces the rate ratio to an integer step plus a
 * remainder and builds the filter kernels; process and process_partial then place frames behind
 * the history kept in m_buffer and let run_chunk compute the outputs as dot products. Position,
 * remainder and the last L input frames carry over between calls, so the chunks of a stream must
 * arrive in order on one object.
 */
#include "audio_v3/recording/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numbers>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nuvra::audio_v3::recording {

namespace {

// The loops below rely on L being a multiple of 32: dot_avx2 consumes 32 taps a turn and has no
// remainder loop, dot_scalar consumes 8.
constexpr std::size_t L = SincResampler::kSincLength;
constexpr std::size_t F = SincResampler::kOversampling;
// Beyond this many distinct phases the kernels are interpolated per output instead of
// precomputed (44.1 kHz has 160, 48 and 96 kHz have 1).
constexpr std::uint64_t kMaxPrecomputedPhases = 1024;

double blackman_harris(double u)
{
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    constexpr double tau = 2.0 * std::numbers::pi;
    return a0 - a1 * std::cos(tau * u) + a2 * std::cos(2.0 * tau * u) - a3 * std::cos(3.0 * tau * u);
}

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Eight independent lanes, so the compiler may vectorise without reassociating.
float dot_scalar(float const* a, float const* b)
{
    float acc[8] = {};
    for (std::size_t i = 0; i < L; i += 8)
        for (std::size_t l = 0; l < 8; ++l)
            acc[l] += a[i + l] * b[i + l];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

#if defined(__x86_64__)
// The target attribute lets this one function use AVX2 and FMA in a build for plain x86-64, so it
// may be called only after the check in pick_dot. Its rounding differs, so the last bits may not
// match dot_scalar.
__attribute__((target("avx2,fma"))) float dot_avx2(float const* a, float const* b)
{
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < L; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
    }
    __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    half = _mm_add_ps(half, _mm_movehl_ps(half, half));
    half = _mm_add_ss(half, _mm_shuffle_ps(half, half, 1));
    return _mm_cvtss_f32(half);
}
#endif

using DotFn = float (*)(float const*, float const*);

DotFn pick_dot()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return dot_avx2;
#endif
    return dot_scalar;
}

}

SincResampler::SincResampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : m_input_rate(input_rate)
    , m_output_rate(output_rate)
    , m_buffer(L + kChunkFrames, 0.0f)
    , m_dot(pick_dot())
{
    // Input step per output = input_rate / output_rate, reduced.
    auto g = std::gcd(input_rate, output_rate);
    // For 44100 to 16000 the gcd is 100, so num is 441 and m_den 160: each output advances 2 whole
    // frames and 121/160. Integers keep the position exact however long the stream runs.
    std::uint64_t num = input_rate / g;
    m_den = output_rate / g;
    m_step_int = num / m_den;
    m_step_rem = num % m_den;
    build_kernels();
}

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t input_rate, std::uint32_t output_rate)
{
    if (input_rate == 0 || output_rate == 0)
        return std::unexpected(std::string("sample rates must be non-zero"));
    double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    if (ratio < 1.0 / 256.0 || ratio > 256.0)
        return std::unexpected(fmt::format("resample ratio {} is out of range", ratio));
    return SincResampler(input_rate, output_rate);
}

void SincResampler::build_kernels()
{
    // When downsampling, the cutoff shrinks with the ratio, so that content above the output's
    // Nyquist frequency is attenuated instead of aliasing; upsampling keeps kCutoff.
    double const c = kCutoff * std::min(1.0, ratio());
    // table[x] = kernel at d = x / F - L / 2, for x in [0, L * F] (both span ends).
    std::vector<double> table(L * F + 1);
    double sum = 0.0;
    for (std::size_t x = 0; x <= L * F; ++x) {
        double d = static_cast<double>(x) / F - static_cast<double>(L) / 2.0;
        double w = blackman_harris(static_cast<double>(x) / static_cast<double>(L * F));
        table[x] = c * sinc(c * d) * w * w;
        // The last entry is left out because the F sub-filters of L taps cover the first L * F
        // entries exactly once. Dividing by sum / F then makes the coefficients of an average
        // sub-filter add up to 1, so a constant signal keeps its level.
        if (x < L * F)
            sum += table[x];
    }
    double const gain = sum / F;
    for (auto& v : table)
        v /= gain;

    // Sub-filter q, tap j: the kernel at d = 63 - j + q / F, so that tap j multiplies the
    // j-th oldest of the 128 input frames an output sees.
    auto sub = [&](std::size_t q, std::size_t j) { return table[(L - 1 - j) * F + q]; };

    if (m_den <= kMaxPrecomputedPhases) {
        m_per_phase = true;
        m_kernels.resize(m_den * L);
        for (std::uint64_t rem = 0; rem < m_den; ++rem) {
            // The phase rem / m_den falls between sub-filters q and q + 1, and r is how far. As
            // rem < m_den, q is at most F - 1, so q + 1 stays within the table.
            std::uint64_t scaled = rem * F;
            std::size_t q = static_cast<std::size_t>(scaled / m_den);
            double r = static_cast<double>(scaled % m_den) / static_cast<double>(m_den);
            for (std::size_t j = 0; j < L; ++j)
                m_kernels[rem * L + j] = static_cast<float>((1.0 - r) * sub(q, j) + r * sub(q + 1, j));
        }
    } else {
        m_per_phase = false;
        // One row more than F, because run_chunk also reads row q + 1 when q is F - 1.
        m_kernels.resize((F + 1) * L);
        for (std::size_t q = 0; q <= F; ++q)
            for (std::size_t j = 0; j < L; ++j)
                m_kernels[q * L + j] = static_cast<float>(sub(q, j));
    }
}

std::size_t SincResampler::output_frames_max() const { return static_cast<std::size_t>(output_frames_for(kChunkFrames)); }

std::uint64_t SincResampler::output_frames_for(std::uint64_t input_frames) const
{
    // Split so that no product can wrap: r * output_rate < input_rate * output_rate < 2^64.
    std::uint64_t q = input_frames / m_input_rate;
    std::uint64_t r = input_frames % m_input_rate;
    // Rounds up: 1024 frames from 44100 to 16000 come to about 371.5, hence 372.
    return q * m_output_rate + (r * m_output_rate + m_input_rate - 1) / m_input_rate;
}

std::size_t SincResampler::run_chunk(std::vector<float>& out)
{
    auto const start = out.size();
    // Grows to the upper bound first, because dst must stay valid through the loop; the resize at
    // the end cuts off what was not produced.
    out.resize(start + output_frames_max());
    float* dst = out.data() + start;
    float const* frames = m_buffer.data();
    while (m_pos < kChunkFrames) {
        // Taps cover input frames pos - 127 .. pos, at buffer indexes pos + 1 .. pos + 128.
        float const* x = frames + m_pos + 1;
        if (m_per_phase) {
            *dst++ = m_dot(m_kernels.data() + m_pos_rem * L, x);
        } else {
            std::uint64_t scaled = m_pos_rem * F;
            std::size_t q = static_cast<std::size_t>(scaled / m_den);
            float r = static_cast<float>(static_cast<double>(scaled % m_den) / static_cast<double>(m_den));
            float a = m_dot(m_kernels.data() + q * L, x);
            float b = m_dot(m_kernels.data() + (q + 1) * L, x);
            *dst++ = (1.0f - r) * a + r * b;
        }
        m_pos += m_step_int;
        m_pos_rem += m_step_rem;
        // Both remainders are below m_den, so one subtraction is enough. With a step of 2 +
        // 121/160 the positions run 0, 2 + 121/160, 5 + 82/160.
        if (m_pos_rem >= m_den) {
            m_pos_rem -= m_den;
            ++m_pos;
        }
    }
    // Makes the position relative to the next chunk; the copy after it keeps the last L frames as
    // that chunk's history.
    m_pos -= kChunkFrames;
    std::copy(m_buffer.end() - static_cast<std::ptrdiff_t>(L), m_buffer.end(), m_buffer.begin());
    auto produced = static_cast<std::size_t>(dst - (out.data() + start));
    out.resize(start + produced);
    return produced;
}

std::expected<std::size_t, std::string> SincResampler::process(std::span<float const> chunk, std::vector<float>& out)
{
    if (chunk.size() != kChunkFrames)
        return std::unexpected(fmt::format("wrong number of input frames: expected {}, got {}", kChunkFrames, chunk.size()));
    std::copy(chunk.begin(), chunk.end(), m_buffer.begin() + L);
    return run_chunk(out);
}

// Pads with silence to a full chunk and so advances the stream by a full chunk: the output covers
// that padding too, and an empty span runs pure silence in behind the history.
std::expected<std::size_t, std::string> SincResampler::process_partial(std::span<float const> frames, std::vector<float>& out)
{
    if (frames.size() > kChunkFrames)
        return std::unexpected(fmt::format("too many input frames for a partial chunk: at most {}, got {}", kChunkFrames, frames.size()));
    auto tail = std::copy(frames.begin(), frames.end(), m_buffer.begin() + L);
    std::fill(tail, m_buffer.end(), 0.0f);
    return run_chunk(out);
}

}
