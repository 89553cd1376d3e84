// Resample + convert + segment speed of NativePcmProcessor on one core, as a multiple of
// real time, next to libsoxr (high quality, one thread) resampling the same input.

#include "recording_shared/native_pcm_processor.hpp"
#include "recording_shared/simd.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#if NUVRA_HAVE_SOXR
#include <soxr.h>
#endif
#if NUVRA_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#endif

using nuvra::recording_shared::NativePcmProcessor;

namespace {

// Frames per push, the same for both resamplers so that call overhead compares fairly. At 48 kHz
// one piece is 1024 / 48000 = 21.3 ms of sound.
constexpr std::size_t kCallbackFrames = 1024;
constexpr int kRuns = 5;

// The seed is fixed, so a given length yields the same samples in every run and figures can be
// compared between builds. Values stay within 0.8 of full scale on either side.
std::vector<float> noise(std::size_t frames)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.8f, 0.8f);
    std::vector<float> out(frames);
    for (auto& v : out)
        v = dist(rng);
    return out;
}

// Feeds the input in callback-sized pieces, as the disk writer does; returns PCM bytes.
std::size_t run_ours(std::uint32_t rate, std::vector<float> const& input)
{
    // A new processor for every run, so no filter state or partial segment carries over. Its
    // construction counts towards the measured time.
    auto processor = NativePcmProcessor::create(rate);
    if (!processor) {
        std::fprintf(stderr, "%s\n", processor.error().c_str());
        std::exit(1);
    }
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < input.size(); at += kCallbackFrames) {
        // The last piece may be short: 60 s at 48 kHz is 2880000 frames, which makes 2812 full
        // pieces and one of 512.
        auto n = std::min(kCallbackFrames, input.size() - at);
        auto segments = processor->push_frames(std::span(input).subspan(at, n));
        for (auto const& s : *segments)
            bytes += s.bytes.size();
    }
    // Audio still held back after the last push comes out here; without it the byte total would
    // miss the end of the input.
    auto rest = processor->flush();
    for (auto const& s : *rest)
        bytes += s.bytes.size();
    return bytes;
}

#if NUVRA_HAVE_SOXR
// The counterpart of run_ours: one channel down to 16 kHz in the same input pieces, but float
// output and no cutting into segments, so it does less work per frame than the pipeline it is
// compared with.
std::size_t run_soxr(std::uint32_t rate, std::vector<float> const& input)
{
    soxr_error_t error = nullptr;
    auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    auto quality = soxr_quality_spec(SOXR_HQ, 0);
    auto runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(rate, 16000, 1, &error, &io, &quality, &runtime);
    if (error) {
        std::fprintf(stderr, "soxr: %s\n", error);
        std::exit(1);
    }
    // Ample for one piece: at 22050 Hz, the lowest rate main passes here, 1024 frames become about
    // 1024 * 16000 / 22050 = 743.
    std::vector<float> out(16384);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += kCallbackFrames) {
        auto n = std::min(kCallbackFrames, input.size() - at);
        std::size_t done = 0;
        soxr_process(soxr, input.data() + at, n, nullptr, out.data(), out.size(), &done);
        produced += done;
    }
    std::size_t done = 0;
    // A null input tells soxr that the stream has ended. It then hands out its delayed samples,
    // perhaps over several calls, until one produces nothing.
    do {
        soxr_process(soxr, nullptr, 0, nullptr, out.data(), out.size(), &done);
        produced += done;
    } while (done > 0);
    soxr_delete(soxr);
    return produced;
}
#endif

// Keeps the fastest of kRuns runs, since interference from the rest of the system can only make a
// run slower.
template<typename Fn>
double best_seconds(Fn&& fn)
{
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        // The volatile store makes the result count as used, so the compiler cannot drop the work
        // being timed.
        volatile std::size_t sink = fn();
        (void)sink;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0) {
        // 10 s of 48 kHz noise, counted from the first push to the flush; "--callgrind
        // portable" counts the code that runs without AVX2.
        auto input = noise(48000 * 10);
        if (argc > 2 && std::strcmp(argv[2], "portable") == 0)
            nuvra::recording_shared::set_avx2_allowed(false);
#if NUVRA_HAVE_CALLGRIND
        // This flips the collection state rather than switching it on, so valgrind has to start
        // with collection off (--collect-atstart=no) for the count to cover just the run. The
        // noise is generated before it for the same reason.
        CALLGRIND_TOGGLE_COLLECT;
#endif
        std::size_t bytes = run_ours(48000, input);
#if NUVRA_HAVE_CALLGRIND
        CALLGRIND_TOGGLE_COLLECT;
#endif
        std::printf("callgrind workload: 10 s at 48 kHz -> %zu bytes\n", bytes);
        return 0;
    }

    constexpr double kSeconds = 60.0;
    std::printf("NativePcmProcessor (resample + s16 + segments) vs libsoxr HQ, %g s of noise, best of %d, one core\n", kSeconds, kRuns);
    std::printf("(portable: the same pipeline without the AVX2 paths)\n");
    std::printf("%8s %12s %14s %14s %10s\n", "source", "ours x RT", "portable x RT", "soxr HQ x RT", "ours/soxr");
    for (std::uint32_t rate : { 48000u, 44100u, 96000u, 22050u, 16000u }) {
        auto input = noise(static_cast<std::size_t>(rate * kSeconds));
        // Seconds of audio divided by seconds of work: 60 s processed in 0.5 s reads as 120 times
        // real time.
        double ours = kSeconds / best_seconds([&] { return run_ours(rate, input); });
        nuvra::recording_shared::set_avx2_allowed(false);
        double portable = kSeconds / best_seconds([&] { return run_ours(rate, input); });
        // Switched back on before the next rate, whose first column would otherwise measure the
        // portable code as well.
        nuvra::recording_shared::set_avx2_allowed(true);
#if NUVRA_HAVE_SOXR
        // At 16000 Hz the source already has the output rate, so there is no resampling to compare
        // and the row ends in dashes.
        if (rate != 16000) {
            double soxr = kSeconds / best_seconds([&] { return run_soxr(rate, input); });
            std::printf("%8u %12.0f %14.0f %14.0f %10.2f\n", rate, ours, portable, soxr, ours / soxr);
            continue;
        }
#endif
        std::printf("%8u %12.0f %14.0f %14s %10s\n", rate, ours, portable, "-", "-");
    }
    return 0;
}
