/*
 * Checks the conversion to 16 kHz 16-bit samples against a slow double-precision model and by
 * measured frequency response. Generated signals go through run_processor, which pushes uneven
 * blocks, flushes and decodes the bytes. The accuracy tests compare that output sample by sample
 * with DirectSincReference, and the response tests fit a sine to it. The SincResampler tests drive
 * the resampler directly to pin its output counts and refusals. The choice between AVX2 and
 * portable code is a switch outside these objects, so a scoped guard turns it back on after each
 * case.
 */
#include "recording_shared/native_pcm_processor.hpp"
#include "recording_shared/resampler.hpp"
#include "recording_shared/simd.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace nuvra::recording_shared {
namespace {

constexpr double kPi = std::numbers::pi;

// The kernel evaluated directly in double precision at every exact tap offset, with no
// table and no interpolation: what the resampler must match.
class DirectSincReference {
public:
    explicit DirectSincReference(std::uint32_t source_rate)
        : m_rate(source_rate)
        , m_cutoff(0.95 * std::min(1.0, 16000.0 / source_rate))
    {
        // Averages the kernel's tap sum over 128 phases: 128 taps times 128 steps per tap, divided
        // by 128. Dividing outputs by this gain makes a constant input come out at its own level.
        double sum = 0.0;
        for (int x = 0; x < 128 * 128; ++x)
            sum += raw(x / 128.0 - 64.0);
        m_gain = sum / 128.0;
    }

    // Output n of the whole signal (zeros before it and after its end).
    double output(std::vector<float> const& in, std::uint64_t n) const
    {
        // Integer arithmetic keeps the position exact for any n, with no error building up. At
        // 44100 Hz output 1 has num 44100, so newest is 2 and the phase is 12100 / 16000 =
        // 0.75625; at 48000 Hz newest is 3 and the phase 0.
        std::uint64_t num = n * m_rate;
        auto newest = static_cast<std::int64_t>(num / 16000);
        double phase = static_cast<double>(num % 16000) / 16000.0;
        double y = 0.0;
        for (std::int64_t k = newest - 127; k <= newest; ++k) {
            if (k < 0 || k >= static_cast<std::int64_t>(in.size()))
                continue;
            // Runs from phase - 64 at the newest sample to phase + 63 at the oldest, so the
            // kernel's centre lies 64 source frames behind the newest one.
            double d = static_cast<double>(newest - k) + phase - 64.0;
            y += in[static_cast<std::size_t>(k)] * raw(d) / m_gain;
        }
        return y;
    }

private:
    double raw(double d) const
    {
        // Maps the kernel's span of -64 to 64 onto 0 to 1 for the window. The four cosine terms
        // are a Blackman-Harris window; it is squared in the result, which takes the ends from
        // 0.00006 down to nearly nothing.
        double u = (d + 64.0) / 128.0;
        double w = 0.35875 - 0.48829 * std::cos(2 * kPi * u) + 0.14128 * std::cos(4 * kPi * u) - 0.01168 * std::cos(6 * kPi * u);
        double x = m_cutoff * d;
        // The limit of sin(x)/x at zero is 1; computing it there would divide zero by zero and
        // spread NaN through the sum.
        double s = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        return m_cutoff * s * w * w;
    }

    std::uint32_t m_rate;
    // Cutoff as a fraction of the source's Nyquist frequency. At 48000 Hz it is 0.95 / 3, which is
    // 7600 Hz; at 8000 Hz the minimum holds it at 0.95, which is 3800 Hz.
    double m_cutoff;
    double m_gain;
};

std::vector<float> noise(std::size_t n, unsigned seed)
{
    // A fixed seed makes a failing case repeatable, and a peak of 0.9 stays below full scale.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    std::vector<float> out(n);
    for (auto& v : out)
        v = dist(rng);
    return out;
}

std::vector<float> sweep(std::size_t n, double rate)
{
    // Exponential sweep from 20 Hz to just under the source's Nyquist frequency.
    std::vector<float> out(n);
    // The phase used below has the derivative f0 * exp(t / T * k), so the frequency is f0 at the
    // start and f1 at t = T. At 44100 Hz it climbs from 20 to 21609 Hz.
    double f0 = 20.0, f1 = rate * 0.49, T = n / rate, k = std::log(f1 / f0);
    for (std::size_t i = 0; i < n; ++i) {
        double t = i / rate;
        out[i] = static_cast<float>(0.9 * std::sin(2 * kPi * f0 * T / k * (std::exp(t / T * k) - 1.0)));
    }
    return out;
}

std::vector<float> impulses(std::size_t n)
{
    std::vector<float> out(n, 0.0f);
    // Besides the signal's two ends, the impulses sit on both sides of the first 4096-frame chunk
    // boundary and on the last frame of the second chunk, where an error in carried history would
    // show.
    for (std::size_t at : { std::size_t(0), std::size_t(1), std::size_t(100), std::size_t(4095), std::size_t(4096), std::size_t(8191), n - 1 })
        if (at < n)
            out[at] = 1.0f;
    // Needs n above 5000. The accuracy test passes 21714 frames.
    out[5000] = -1.0f;
    return out;
}

// Runs the processor over the signal in uneven pushes, flushes, and returns the samples.
std::vector<std::int16_t> run_processor(std::uint32_t rate, std::vector<float> const& in)
{
    // EXPECT is used in this helper because the ASSERT macros return without a value, which a
    // function returning a vector cannot do.
    auto processor = NativePcmProcessor::create(rate);
    EXPECT_TRUE(processor);
    std::vector<std::uint8_t> bytes;
    auto take = [&](std::vector<PcmSegment> const& segments) {
        for (auto const& s : segments)
            bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
    };
    std::size_t at = 0, step = 1000;
    // Push sizes start 1000, 7001, 4003, 1019, so some are shorter than a 4096-frame chunk and
    // some complete one with frames left over. The output must not depend on this split.
    while (at < in.size()) {
        auto n = std::min(step, in.size() - at);
        auto segments = processor->push_frames(std::span(in).subspan(at, n));
        EXPECT_TRUE(segments);
        take(*segments);
        at += n;
        step = step * 7 % 9001 + 1; // 1 to 9001 frames per callback
    }
    auto rest = processor->flush();
    EXPECT_TRUE(rest);
    take(*rest);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    // Samples are stored low byte first. Bytes FF FF combine to 65535, and the cast turns that
    // into -1.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return samples;
}

std::uint64_t expected_output_count(std::uint32_t rate, std::uint64_t frames)
{
    // Whole chunks give ceil(ratio * frames so far); the flush keeps ceil(ratio * rest).
    std::uint64_t whole = frames / 4096 * 4096, rest = frames - whole;
    // Rounding up happens twice, once for the whole chunks and once for the flushed rest. For
    // 21714 frames at 48000 Hz that is 6827 + 412 = 7239, one more than the 7238 a single division
    // would give.
    auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
    return ceil_div(whole * 16000, rate) + ceil_div(rest * 16000, rate);
}

struct AccuracyCase {
    std::uint32_t rate;
    char const* signal;
    bool portable = false; // the code that runs without AVX2
};

// Sets the switch for one scope, also when an ASSERT leaves the test early. The destructor sets it
// to allowed and not to its earlier value, so nested guards would not restore each other.
class ScopedPortable {
public:
    explicit ScopedPortable(bool portable) { set_avx2_allowed(!portable); }
    ~ScopedPortable() { set_avx2_allowed(true); }
};

class ResamplerAccuracy : public ::testing::TestWithParam<AccuracyCase> { };

TEST_P(ResamplerAccuracy, MatchesDirectDoublePrecisionKernelWithinOneLsb)
{
    auto [rate, signal, portable] = GetParam();
    ScopedPortable path(portable);
    // Five full chunks and 1234 frames more, so the flush has a partial chunk to process.
    std::size_t frames = 4096 * 5 + 1234;
    std::string_view kind(signal);
    std::vector<float> in = kind == "noise" ? noise(frames, rate) : (kind == "sweep" ? sweep(frames, rate) : impulses(frames));

    auto out = run_processor(rate, in);
    ASSERT_EQ(out.size(), expected_output_count(rate, frames));

    DirectSincReference reference(rate);
    int worst = 0;
    for (std::uint64_t n = 0; n < out.size(); ++n) {
        // The reference goes through the same float-to-integer conversion as the output, so a
        // difference comes from the filtering and not from another rounding rule.
        int want = f32_to_s16(static_cast<float>(reference.output(in, n)));
        int diff = std::abs(out[n] - want);
        worst = std::max(worst, diff);
        // Stops at the first bad sample; otherwise one wrong phase could report thousands of
        // failures.
        if (diff > 1) {
            ADD_FAILURE() << "output " << n << ": got " << out[n] << ", reference " << want;
            break;
        }
    }
    EXPECT_LE(worst, 1);
}

// The rates differ in how many phases they use: 48000 and 96000 stay on one, 44100 steps through
// 160, and 44101 shares no factor with 16000 and uses all 16000. The suffix keeps names unique,
// since 44100 noise appears with and without it.
INSTANTIATE_TEST_SUITE_P(Rates, ResamplerAccuracy,
    ::testing::Values(AccuracyCase { 44100, "noise" }, AccuracyCase { 44100, "sweep" }, AccuracyCase { 44100, "impulses" }, AccuracyCase { 48000, "noise" },
        AccuracyCase { 48000, "sweep" }, AccuracyCase { 48000, "impulses" }, AccuracyCase { 96000, "noise" }, AccuracyCase { 96000, "sweep" },
        AccuracyCase { 96000, "impulses" }, AccuracyCase { 8000, "noise" }, AccuracyCase { 22050, "sweep" }, AccuracyCase { 44101, "noise" },
        AccuracyCase { 44100, "noise", true }, AccuracyCase { 48000, "sweep", true }, AccuracyCase { 44101, "sweep", true },
        AccuracyCase { 8000, "impulses", true }),
    [](auto const& info) { return std::to_string(info.param.rate) + "_" + info.param.signal + (info.param.portable ? "_portable" : ""); });

TEST(SincResampler, ChunkOutputCountsNeverDrift)
{
    struct Case {
        std::uint32_t rate;
        std::size_t first;
    };
    // 4096 * 16000 / 48000 = 1365.33: the first chunk gives ceil, then 1365 or 1366.
    for (auto c : { Case { 48000, 1366 }, Case { 44100, 1487 }, Case { 96000, 683 }, Case { 8000, 8192 } }) {
        auto resampler = SincResampler::create(c.rate, 16000);
        ASSERT_TRUE(resampler);
        std::vector<float> chunk(4096, 0.25f), out;
        std::uint64_t total = 0;
        for (int i = 1; i <= 100; ++i) {
            // Cleared so that out.size() can be compared with this chunk's count alone.
            out.clear();
            auto n = resampler->process(chunk, out);
            ASSERT_TRUE(n);
            ASSERT_EQ(*n, out.size());
            if (i == 1) {
                EXPECT_EQ(*n, c.first) << c.rate;
            }
            EXPECT_LE(*n, resampler->output_frames_max());
            // The running total is what must be exact. At 48000 Hz it goes 1366, 2731, 4096, 5462,
            // so the chunks give 1366, 1365, 1365 and 1366.
            total += *n;
            EXPECT_EQ(total, resampler->output_frames_for(4096ull * i)) << c.rate << " after chunk " << i;
        }
    }
}

TEST(SincResampler, RefusesWrongChunkSizesAndBadRates)
{
    EXPECT_EQ(SincResampler::create(0, 16000).error(), "sample rates must be non-zero");
    EXPECT_FALSE(SincResampler::create(16000 * 300, 16000));
    auto resampler = SincResampler::create(48000, 16000);
    ASSERT_TRUE(resampler);
    // One frame short of a chunk. The refusal must leave out untouched.
    std::vector<float> out, wrong(4095);
    EXPECT_EQ(resampler->process(wrong, out).error(), "wrong number of input frames: expected 4096, got 4095");
    EXPECT_TRUE(out.empty());
}

// Gain in dB of a sine through the processor, measured by a least-squares fit at the
// output frequency (after aliasing) away from the start and end transients.
double sine_gain_db(std::uint32_t rate, double freq, double amplitude)
{
    std::size_t frames = rate; // 1 s
    std::vector<float> in(frames);
    for (std::size_t i = 0; i < frames; ++i)
        in[i] = static_cast<float>(amplitude * std::sin(2 * kPi * freq * i / rate));
    auto out = run_processor(rate, in);
    // Folds the input frequency to where it lands at 16 kHz: 12000 becomes 4000, 9000 becomes
    // 7000, and 7600 stays.
    double f_out = std::fmod(freq, 16000.0);
    if (f_out > 8000.0)
        f_out = 16000.0 - f_out;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    // Skips 200 outputs at each end. The 128-tap kernel covers about 43 outputs at 48000 Hz, so
    // its run-in and run-out are well outside the fit. Adding 200 on the left avoids an unsigned
    // underflow for short output.
    for (std::size_t n = 200; n + 200 < out.size(); ++n) {
        double s = std::sin(2 * kPi * f_out * n / 16000.0), c = std::cos(2 * kPi * f_out * n / 16000.0), y = out[n] / 32768.0;
        ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
    }
    // Solves the two normal equations for y = a * sin + b * cos. The determinant vanishes when the
    // folded frequency is 0 or 8000 Hz, because the sine column is then zero, so such inputs
    // cannot be measured.
    double det = ss * cc - sc * sc;
    double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    // The length of (a, b) is the amplitude whatever the phase, so the filter's delay does not
    // affect the gain.
    return 20.0 * std::log10(std::hypot(a, b) / amplitude);
}

TEST(NativePcmProcessor, FrequencyResponseAt48k)
{
    EXPECT_NEAR(sine_gain_db(48000, 1000, 0.5), 0.0, 0.05);
    EXPECT_NEAR(sine_gain_db(48000, 6000, 0.5), 0.0, 0.1) << "flat to 6 kHz";
    EXPECT_NEAR(sine_gain_db(48000, 7600, 0.5), -6.0, 0.5) << "half amplitude at the cutoff";
    EXPECT_LE(sine_gain_db(48000, 9000, 0.5), -40.0);
    EXPECT_LE(sine_gain_db(48000, 10000, 0.5), -90.0);
    // 12 kHz folds onto 4 kHz at 16 kHz; it must not be heard.
    EXPECT_LE(sine_gain_db(48000, 12000, 0.9) + 20 * std::log10(0.9), -90.0) << "dBFS";
}

// The kernel is 128 source frames long at any rate. At 96000 Hz that is half the time it covers at
// 48000 Hz, which doubles the transition's width in Hz and explains the looser limit at 10 kHz.
TEST(NativePcmProcessor, FrequencyResponseAt44100And96000)
{
    EXPECT_NEAR(sine_gain_db(44100, 1000, 0.5), 0.0, 0.05);
    EXPECT_NEAR(sine_gain_db(44100, 7600, 0.5), -6.0, 0.5);
    EXPECT_LE(sine_gain_db(44100, 9000, 0.5), -40.0);
    EXPECT_NEAR(sine_gain_db(96000, 1000, 0.5), 0.0, 0.05);
    EXPECT_NEAR(sine_gain_db(96000, 7600, 0.5), -6.0, 0.5);
    EXPECT_LE(sine_gain_db(96000, 10000, 0.5), -30.0) << "the transition is wider at 96 kHz";
}

}
}
