// Asset answer time: serve_app_request for the largest file of the embedded table (and the
// boot page), decompressing on every request as the app origin does.
// Usage: assets_bench [iterations]   (default 2000)

#include "host/assets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

Figures measure(std::string const& path, int iterations, std::size_t& bytes)
{
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto response = host::serve_app_request(path);
        auto end = std::chrono::steady_clock::now();
        bytes = response.body.size();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::ranges::sort(samples);
    double sum = 0;
    for (double s : samples)
        sum += s;
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))]; };
    return { at(0.50), at(0.99), samples.back(), sum / static_cast<double>(samples.size()) };
}

}

int main(int argc, char** argv)
{
    int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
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
        if (size > largest_size) {
            largest_size = size;
            largest = std::string(item.key);
        }
    }
    std::printf("asset table: %zu keys, %zu bytes decompressed\n", listing.size(), total);
    for (auto const& path : { largest, std::string("/"), std::string("/dashboard") }) {
        std::size_t bytes = 0;
        (void)host::serve_app_request(path);  // warm-up
        auto f = measure(path, iterations, bytes);
        std::printf("%-60s %8zu bytes  p50 %8.1f us  p99 %8.1f us  max %8.1f us  mean %8.1f us  (%d runs)\n",
            path.c_str(), bytes, f.p50_us, f.p99_us, f.max_us, f.mean_us, iterations);
    }
    return 0;
}
