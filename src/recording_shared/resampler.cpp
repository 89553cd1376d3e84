/*
 * Converts a stream of mono floats between two sample rates with a windowed-sinc filter, one
 * fixed-size chunk at a time. Construction reduces the rates to a fraction, picks the SIMD or
 * portable dot products and tabulates the kernels. process and process_partial place input behind
 * the history in m_buffer, then run_chunk computes the outputs whose position falls in that chunk.
 * The history and the position (m_pos plus m_pos_rem / m_den) carry over between calls, so chunks
 * must arrive in stream order, and each stream needs its own resampler.
 */
#include "recording_shared/resampler.hpp"

#include "recording_shared/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fmt/format.h>
#include <numbers>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nuvra::recording_shared {

namespace {

// The vector loops have no tail handling, so this must stay a multiple of 64, the largest step
// among them.
constexpr std::size_t L = SincResampler::kSincLength;
constexpr std::size_t F = SincResampler::kOversampling;
// Beyond this many distinct phases the kernels are interpolated per output instead of
// precomputed (44.1 kHz has 160, 48 and 96 kHz have 1).
constexpr std::uint64_t kMaxPrecomputedPhases = 1024;

// Window over u in [0, 1]: the four coefficients add up to 1.0 at the centre, u = 0.5, and leave
// 0.00006 at both ends.
double blackman_harris(double u)
{
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    constexpr double tau = 2.0 * std::numbers::pi;
    return a0 - a1 * std::cos(tau * u) + a2 * std::cos(2.0 * tau * u) - a3 * std::cos(3.0 * tau * u);
}

double sinc(double x)
{
    // The table's centre lands exactly on 0, where the formula is 0 / 0; one NaN there would
    // spread through the gain to the whole table.
    if (x == 0.0)
        return 1.0;
    double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Portable code: GCC vector types become SSE2 on any x86-64 and NEON on arm64.
using V4 = float __attribute__((vector_size(16)));

// memcpy allows any address; input windows start at arbitrary frames, so a plain V4 access could
// be misaligned.
V4 load4(float const* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float dot_portable(float const* a, float const* b)
{
    V4 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
    for (std::size_t i = 0; i < L; i += 16) {
        acc0 += load4(a + i) * load4(b + i);
        acc1 += load4(a + i + 4) * load4(b + i + 4);
        acc2 += load4(a + i + 8) * load4(b + i + 8);
        acc3 += load4(a + i + 12) * load4(b + i + 12);
    }
    V4 acc = (acc0 + acc1) + (acc2 + acc3);
    return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

#if defined(__x86_64__)
// The attribute compiles this one function for AVX2 and FMA whatever the build's baseline, so it
// may run only after avx2_enabled() has agreed. FMA rounds once per tap, so the last bits can
// differ from dot_portable.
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
    // Folds eight lanes to four, then two, then one.
    __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    half = _mm_add_ps(half, _mm_movehl_ps(half, half));
    half = _mm_add_ss(half, _mm_shuffle_ps(half, half, 1));
    return _mm_cvtss_f32(half);
}
#endif

// Four independent pairs, k[i] with x[i]; the interpolating path passes two kernels for each of
// two outputs.
void dot4_portable(float const* const* k, float const* const* x, float* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = dot_portable(k[i], x[i]);
}

#if defined(__x86_64__)
// Four outputs at once: eight independent accumulator chains keep both FMA units busy,
// and one horizontal reduction serves all four.
__attribute__((target("avx2,fma"))) void dot4_avx2(float const* const* k, float const* const* x, float* out)
{
    float const *k0 = k[0], *k1 = k[1], *k2 = k[2], *k3 = k[3];
    float const *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < L; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(k0 + i), _mm256_loadu_ps(x0 + i), a0);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(k0 + i + 8), _mm256_loadu_ps(x0 + i + 8), b0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(k1 + i), _mm256_loadu_ps(x1 + i), a1);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(k1 + i + 8), _mm256_loadu_ps(x1 + i + 8), b1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(k2 + i), _mm256_loadu_ps(x2 + i), a2);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(k2 + i + 8), _mm256_loadu_ps(x2 + i + 8), b2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(k3 + i), _mm256_loadu_ps(x3 + i), a3);
        b3 = _mm256_fmadd_ps(_mm256_loadu_ps(k3 + i + 8), _mm256_loadu_ps(x3 + i + 8), b3);
    }
    __m256 s0 = _mm256_add_ps(a0, b0);
    __m256 s1 = _mm256_add_ps(a1, b1);
    __m256 s2 = _mm256_add_ps(a2, b2);
    __m256 s3 = _mm256_add_ps(a3, b3);
    // hadd adds neighbours within each 128-bit half. After two rounds each half holds one partial
    // sum for each of the four outputs, in order, and adding the halves completes them.
    __m256 h01 = _mm256_hadd_ps(s0, s1);
    __m256 h23 = _mm256_hadd_ps(s2, s3);
    __m256 h = _mm256_hadd_ps(h01, h23);
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    _mm_storeu_ps(out, sum);
}
#endif

// Output i reads L frames from x + i * x_stride and is written to out[i * out_stride]; the strides
// let one kernel serve outputs that are not adjacent.
void fir_group_portable(float const* kernel, float const* x, std::size_t x_stride, std::size_t count, float* out, std::size_t out_stride)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i * out_stride] = dot_portable(kernel, x + i * x_stride);
}

#if defined(__x86_64__)
// Eight outputs sharing one kernel: each half of the kernel stays in eight registers while
// eight accumulators run independently, so every tap costs one load and one FMA.
__attribute__((target("avx2,fma"))) void fir_group_avx2(
    float const* kernel, float const* x, std::size_t x_stride, std::size_t count, float* out, std::size_t out_stride)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        float const* p0 = x + i * x_stride;
        float const* p1 = p0 + x_stride;
        float const* p2 = p1 + x_stride;
        float const* p3 = p2 + x_stride;
        float const* p4 = p3 + x_stride;
        float const* p5 = p4 + x_stride;
        float const* p6 = p5 + x_stride;
        float const* p7 = p6 + x_stride;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        // Eight kernel registers and eight accumulators fill the sixteen that AVX2 has, hence 64
        // taps per pass.
        for (std::size_t h = 0; h < L; h += 64) {
            __m256 k[8];
            // These loads fault unless the address is a multiple of 32 bytes. It holds because the
            // table comes from allocate_aligned and each kernel starts a multiple of L floats into
            // it.
            for (std::size_t v = 0; v < 8; ++v)
                k[v] = _mm256_load_ps(kernel + h + 8 * v);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < 8; ++v) {
                std::size_t at = h + 8 * v;
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p0 + at), k[v], a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p1 + at), k[v], a1);
                a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p2 + at), k[v], a2);
                a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p3 + at), k[v], a3);
                a4 = _mm256_fmadd_ps(_mm256_loadu_ps(p4 + at), k[v], a4);
                a5 = _mm256_fmadd_ps(_mm256_loadu_ps(p5 + at), k[v], a5);
                a6 = _mm256_fmadd_ps(_mm256_loadu_ps(p6 + at), k[v], a6);
                a7 = _mm256_fmadd_ps(_mm256_loadu_ps(p7 + at), k[v], a7);
            }
        }
        // Horizontal sums of the eight accumulators, in output order.
        __m256 h0123 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
        __m256 h4567 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
        // 0x20 pairs the low halves and 0x31 the high halves, so their sum holds outputs 0 to 7 in
        // order.
        __m256 sums = _mm256_add_ps(_mm256_permute2f128_ps(h0123, h4567, 0x20), _mm256_permute2f128_ps(h0123, h4567, 0x31));
        if (out_stride == 1) {
            _mm256_storeu_ps(out + i, sums);
        } else {
            // AVX2 has no scatter store, so spaced outputs go through a small array.
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, sums);
            for (std::size_t j = 0; j < 8; ++j)
                out[(i + j) * out_stride] = lanes[j];
        }
    }
    // The remainder of under eight: for count 11, the block above makes 8 and this loop 3.
    for (; i < count; ++i)
        out[i * out_stride] = dot_avx2(kernel, x + i * x_stride);
}
#endif

using FirGroupFn = void (*)(float const*, float const*, std::size_t, std::size_t, float*, std::size_t);

// The constructor calls this and the two pickers below once and stores the pointers, so the
// processor check is not repeated per chunk.
FirGroupFn pick_fir_group()
{
#if defined(__x86_64__)
    if (avx2_enabled())
        return fir_group_avx2;
#endif
    return fir_group_portable;
}

using DotFn = float (*)(float const*, float const*);
using Dot4Fn = void (*)(float const* const*, float const* const*, float*);

DotFn pick_dot()
{
#if defined(__x86_64__)
    if (avx2_enabled())
        return dot_avx2;
#endif
    return dot_portable;
}

Dot4Fn pick_dot4()
{
#if defined(__x86_64__)
    if (avx2_enabled())
        return dot4_avx2;
#endif
    return dot4_portable;
}

}

// Memory from aligned_alloc must go back through free; the default delete[] would be undefined
// behaviour.
void SincResampler::FreeDeleter::operator()(float* p) const { std::free(p); }

std::unique_ptr<float[], SincResampler::FreeDeleter> SincResampler::allocate_aligned(std::size_t count)
{
    constexpr std::size_t kAlign = 64;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 floats are 400 bytes,
    // rounded up to 448. On failure the returned pointer is null, which build_kernels checks.
    std::size_t bytes = (count * sizeof(float) + kAlign - 1) / kAlign * kAlign;
    return std::unique_ptr<float[], FreeDeleter>(static_cast<float*>(std::aligned_alloc(kAlign, bytes)));
}

// The buffer is L frames of history followed by one chunk. The zeros make the stream start as if
// silence came before it.
SincResampler::SincResampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : m_input_rate(input_rate)
    , m_output_rate(output_rate)
    , m_buffer(L + kChunkFrames, 0.0f)
    , m_dot(pick_dot())
    , m_dot4(pick_dot4())
    , m_fir_group(pick_fir_group())
{
    // Input step per output = input_rate / output_rate, reduced.
    auto g = std::gcd(input_rate, output_rate);
    // For 44,100 to 16,000 the divisor is 100, giving 441 / 160: each output moves 2 whole frames
    // and 121 / 160 of another.
    std::uint64_t num = input_rate / g;
    m_den = output_rate / g;
    m_step_int = num / m_den;
    m_step_rem = num % m_den;
    // Last, because it sizes the tables from m_den.
    build_kernels();
}

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t input_rate, std::uint32_t output_rate)
{
    if (input_rate == 0 || output_rate == 0)
        return std::unexpected(std::string("sample rates must be non-zero"));
    double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    if (ratio < 1.0 / 256.0 || ratio > 256.0)
        return std::unexpected(fmt::format("resample ratio {} is out of range", ratio));
    SincResampler resampler(input_rate, output_rate);
    // The constructor cannot return an error, so an empty kernel table is how it reports a failed
    // allocation.
    if (!resampler.m_kernels)
        return std::unexpected(std::string("out of memory for the kernel table"));
    return resampler;
}

void SincResampler::build_kernels()
{
    // When the output rate is lower the cutoff shrinks with it (to a third for 48 to 16 kHz);
    // otherwise content above the new Nyquist limit would fold back as aliases.
    double const c = kCutoff * std::min(1.0, ratio());
    // table[x] = kernel at d = x / F - L / 2, for x in [0, L * F] (both span ends).
    std::vector<double> table(L * F + 1);
    double sum = 0.0;
    for (std::size_t x = 0; x <= L * F; ++x) {
        double d = static_cast<double>(x) / F - static_cast<double>(L) / 2.0;
        double w = blackman_harris(static_cast<double>(x) / static_cast<double>(L * F));
        table[x] = c * sinc(c * d) * w * w;
        // The end point is left out because it belongs to the next phase. What remains is L taps
        // for each of F phases, so sum / F is the average sum of one sub-filter, and dividing by
        // it keeps a constant input at its level.
        if (x < L * F)
            sum += table[x];
    }
    double const gain = sum / F;
    for (auto& v : table)
        v /= gain;

    // Sub-filter q, tap j: the kernel at d = 63 - j + q / F, so that tap j multiplies the
    // j-th oldest of the 128 input frames an output sees.
    auto sub = [&](std::size_t q, std::size_t j) { return table[(L - 1 - j) * F + q]; };

    // Reduced denominators decide the path: 44,100 to 16,000 needs 160 kernels, while 44,101
    // shares no factor with 16,000, would need 16,000, and is interpolated instead.
    if (m_den <= kMaxPrecomputedPhases) {
        m_per_phase = true;
        m_group_pos.resize(m_den);
        m_group_rem.resize(m_den);
        m_kernels = allocate_aligned(m_den * L);
        if (!m_kernels)
            return;
        for (std::uint64_t rem = 0; rem < m_den; ++rem) {
            std::uint64_t scaled = rem * F;
            // rem / m_den falls between table phases q and q + 1, and r is the blend weight. As
            // rem < m_den, q is at most F - 1, so q + 1 still exists.
            std::size_t q = static_cast<std::size_t>(scaled / m_den);
            double r = static_cast<double>(scaled % m_den) / static_cast<double>(m_den);
            for (std::size_t j = 0; j < L; ++j)
                m_kernels[rem * L + j] = static_cast<float>((1.0 - r) * sub(q, j) + r * sub(q + 1, j));
        }
    } else {
        m_per_phase = false;
        // One row more than F, because run_chunk also reads row q + 1 when q is F - 1.
        m_kernels = allocate_aligned((F + 1) * L);
        if (!m_kernels)
            return;
        for (std::size_t q = 0; q <= F; ++q)
            for (std::size_t j = 0; j < L; ++j)
                m_kernels[q * L + j] = static_cast<float>(sub(q, j));
    }
}

// Upper bound for one chunk: 4,096 frames at 44.1 kHz to 16 kHz are 1,486.08 outputs, rounded up
// to 1,487. run_chunk relies on it when it sizes the output.
std::size_t SincResampler::output_frames_max() const { return static_cast<std::size_t>(output_frames_for(kChunkFrames)); }

std::uint64_t SincResampler::output_frames_for(std::uint64_t input_frames) const
{
    // Split so that no product can wrap: r * output_rate < input_rate * output_rate < 2^64.
    std::uint64_t q = input_frames / m_input_rate;
    std::uint64_t r = input_frames % m_input_rate;
    return q * m_output_rate + (r * m_output_rate + m_input_rate - 1) / m_input_rate;
}

// Whole-number arithmetic, so the position never drifts however long the stream. At 441 / 160 it
// goes from 0 to 2 + 121/160, then to 5 + 82/160. Both remainders are below m_den, so one carry is
// enough.
void SincResampler::advance()
{
    m_pos += m_step_int;
    m_pos_rem += m_step_rem;
    if (m_pos_rem >= m_den) {
        m_pos_rem -= m_den;
        ++m_pos;
    }
}

// Expects m_buffer to hold the history and a full chunk. Appends to out and returns how many
// samples were added.
std::size_t SincResampler::run_chunk(std::vector<float>& out)
{
    auto const start = out.size();
    // Grown to the upper bound first and trimmed at the end. dst is taken afterwards because
    // resizing may move the data.
    out.resize(start + output_frames_max());
    float* dst = out.data() + start;
    // Taps cover input frames pos - 127 .. pos, at buffer indexes pos + 1 .. pos + 128.
    float const* frames = m_buffer.data() + 1;
    float const* kernels = m_kernels.get();
    if (m_per_phase) {
        // Outputs n and n + den share a phase and lie input_step_per_den frames apart, so
        // the chunk is computed as den groups, each with one kernel.
        std::size_t count = 0;
        // This pass only walks positions: it counts the outputs and notes where each of the first
        // m_den begins, as the later ones repeat those phases.
        while (m_pos < kChunkFrames) {
            if (count < m_den) {
                m_group_pos[count] = m_pos;
                m_group_rem[count] = m_pos_rem;
            }
            ++count;
            advance();
        }
        std::size_t const groups = std::min<std::size_t>(count, m_den);
        // This is the reduced input rate again: 2 * 160 + 121 = 441 frames between outputs of the
        // same phase.
        std::size_t const frames_per_den = m_step_int * m_den + m_step_rem;
        for (std::size_t g = 0; g < groups; ++g) {
            // With 1,487 outputs and 160 groups, groups 0 to 46 have 10 members and the others 9.
            std::size_t members = (count - g + m_den - 1) / m_den;
            m_fir_group(kernels + m_group_rem[g] * L, frames + m_group_pos[g], frames_per_den, members, dst + g, m_den);
        }
        dst += count;
    } else {
        while (m_pos < kChunkFrames) {
            // Two outputs, each the blend of its two neighbouring tabulated sub-filters.
            float const* k[4];
            float const* x[4];
            float r[2];
            int n = 0;
            // Stops at one when the chunk ends there; the outer condition ensures at least one.
            for (; n < 2 && m_pos < kChunkFrames; ++n) {
                std::uint64_t scaled = m_pos_rem * F;
                std::size_t q = static_cast<std::size_t>(scaled / m_den);
                r[n] = static_cast<float>(static_cast<double>(scaled % m_den) / static_cast<double>(m_den));
                k[2 * n] = kernels + q * L;
                k[2 * n + 1] = kernels + (q + 1) * L;
                // Both kernels see the same input window, which must be taken before advance moves
                // the position.
                x[2 * n] = x[2 * n + 1] = frames + m_pos;
                advance();
            }
            float d[4];
            // With a single output, entries 2 and 3 of k and x are unset, so the four-way product
            // must not run.
            if (n == 2) {
                m_dot4(k, x, d);
            } else {
                d[0] = m_dot(k[0], x[0]);
                d[1] = m_dot(k[1], x[1]);
            }
            for (int i = 0; i < n; ++i)
                dst[i] = (1.0f - r[i]) * d[2 * i] + r[i] * d[2 * i + 1];
            dst += n;
        }
    }
    // Makes the position relative to the next chunk. After 1,487 outputs at 441 / 160 it is 4,098
    // + 87/160, so the next chunk begins at frame 2 with the same remainder.
    m_pos -= kChunkFrames;
    // The newest L frames become the history, so the filter runs across the chunk border without a
    // gap.
    std::copy(m_buffer.end() - static_cast<std::ptrdiff_t>(L), m_buffer.end(), m_buffer.begin());
    auto produced = static_cast<std::size_t>(dst - (out.data() + start));
    out.resize(start + produced);
    return produced;
}

// A wrong size is refused before the buffer or position changes, so the stream can go on after the
// error.
std::expected<std::size_t, std::string> SincResampler::process(std::span<float const> chunk, std::vector<float>& out)
{
    if (chunk.size() != kChunkFrames)
        return std::unexpected(fmt::format("wrong number of input frames: expected {}, got {}", kChunkFrames, chunk.size()));
    std::copy(chunk.begin(), chunk.end(), m_buffer.begin() + L);
    return run_chunk(out);
}

// For the end of a stream: the padding enters the history and the position moves on by a whole
// chunk. The result covers the padding too, so the caller trims it with output_frames_for.
std::expected<std::size_t, std::string> SincResampler::process_partial(std::span<float const> frames, std::vector<float>& out)
{
    if (frames.size() > kChunkFrames)
        return std::unexpected(fmt::format("too many input frames for a partial chunk: at most {}, got {}", kChunkFrames, frames.size()));
    auto tail = std::copy(frames.begin(), frames.end(), m_buffer.begin() + L);
    // Without the fill, samples of the previous chunk would still stand behind the new frames and
    // be filtered again.
    std::fill(tail, m_buffer.end(), 0.0f);
    return run_chunk(out);
}

}
