// Asset answer time: serve_app_request for the largest file of the embedded table (and the
// boot page), decompressing on every request as the app origin does.
// For scale, the same file is also decoded in one call into a ready buffer (the floor any
// serving rule could reach). Usage: assets_bench [iterations]   (default 2000)

#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace nuvra;

namespace {

struct Figures {
    double p50_us;
    double p99_us;
    double max_us;
    double mean_us;
};

// Times each run separately, so the tail is visible beside the mean. Sorting comes after the last
// run and stays out of the samples.
template<typename Run>
Figures measure(int iterations, Run run)
{
    std::vector<double> samples;
    // Reserving up front avoids reallocations between runs.
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::ranges::sort(samples);
    double sum = 0;
    for (double s : samples)
        sum += s;
    // Nearest-rank lookup in the sorted samples: with 2000 runs, 0.99 * 2000 gives index 1980. The
    // clamp keeps a q of 1.0 on the last element.
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))]; };
    // Relies on at least one sample; main replaces a count of zero or less before it calls
    // measure.
    return { at(0.50), at(0.99), samples.back(), sum / static_cast<double>(samples.size()) };
}

}

int main(int argc, char** argv)
{
    int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    // atoi gives 0 for text that is not a number, so such an argument also ends up at the default.
    if (iterations <= 0)
        iterations = 2000;
    auto table = host::embedded_assets();
    auto listing = table.list_all();
    std::string largest;
    std::size_t largest_size = 0;
    std::size_t total = 0;
    for (auto const& item : listing) {
        auto bytes = table.lookup(item.key);
        auto size = bytes ? bytes->size() : 0;
        total += size;
        // The strict comparison keeps the first of several equally large files.
        if (size > largest_size) {
            largest_size = size;
            largest = std::string(item.key);
        }
    }
    std::printf("asset table: %zu keys, %zu bytes decompressed\n", listing.size(), total);
    auto print = [&](std::string const& what, std::size_t bytes, Figures const& f) {
        std::printf("%-64s %8zu bytes  p50 %8.1f us  p99 %8.1f us  max %8.1f us  mean %8.1f us  (%d runs)\n",
            what.c_str(), bytes, f.p50_us, f.p99_us, f.max_us, f.mean_us, iterations);
    };
    for (auto const& path : { largest, std::string("/"), std::string("/dashboard") }) {
        // This call is outside the measurement, so one-time setup does not show up as the maximum.
        // It also supplies the body size for the printed row.
        std::size_t bytes = host::serve_app_request(path).body.size(); // also warms up
        print("serve " + path, bytes, measure(iterations, [&] { (void)host::serve_app_request(path); }));
    }

    auto stream = std::ranges::find(listing, largest, &host::AssetListing::key)->compressed;
    // Allocated once, outside the timed lambda, so the reference figure holds decoding alone and
    // no allocation of the output.
    std::vector<std::uint8_t> out(largest_size);
    auto one_shot = measure(iterations, [&] {
        // The size is both input and output: the decoder reads the buffer's capacity from it and
        // writes back the decoded length. It therefore has to be set again for every run.
        std::size_t size = out.size();
        BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data());
    });
    print("one-shot decode " + largest + " (reference)", largest_size, one_shot);
    return 0;
}
