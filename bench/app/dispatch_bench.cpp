// Figures for the command path: name matching, one synchronous command run inline, and
// one round trip through the serial command thread.

#include "app/dispatch.hpp"
#include "app/managed_states.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace nuvra;
using Clock = std::chrono::steady_clock;

namespace {

class BenchApp final : public host::AppHandle {
public:
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return std::filesystem::path("/nonexistent"); }
    host::StateRegistry& states() override { return m_states; }
    host::Runtime& runtime() override { return m_runtime; }
    void post_to_main(std::function<void()> fn) override { fn(); }
    void emit_to_page(std::string, host::Json) override { }
    bool has_window(std::string_view) const override { return true; }
    void request_close(std::string_view) override { }
    void exit(std::optional<int>) override { }

private:
    host::StateRegistry m_states;
    host::Runtime m_runtime;
};

// Builds a fresh call each time, because the responder takes ownership of its sink. The timed
// loops build the call inside the measured interval, so the cost of the JSON payload is part of
// their figures.
host::Call make_call(std::function<void(host::Reply)> sink)
{
    host::Call call;
    call.name = "dictation_set_active";
    call.payload = host::Json { { "active", true } };
    call.responder = host::Responder(std::move(sink));
    return call;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is cut down to
// a whole number: for 10000 samples and p = 0.99, 0.99 * 9999 = 9899.01 picks element 9899. The
// vector must not be empty, or size() - 1 wraps around.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}

int main()
{
    std::vector<std::string> names;
    for (auto const& row : app::command_rows())
        names.emplace_back(row.name);
    // Two near misses join the real names, one differing in case and one with a letter too many,
    // so the average also covers names close to a command.
    names.emplace_back("Dictation_stop");
    names.emplace_back("dictation_starts");
    constexpr int kRounds = 200000;
    // Printing this sum keeps the lookups from being optimised away. Divided by kRounds it gives
    // the matches in one pass over the names.
    std::size_t found = 0;
    auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r)
        for (auto const& name : names)
            found += app::match_command(name) != nullptr;
    double match_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (double(kRounds) * double(names.size()));
    std::printf("match_command: %.1f ns per name (%zu matched)\n", match_ns, found / kRounds);

    BenchApp bench_app;
    if (!app::register_managed_states(bench_app.states()))
        return 1;
    auto inline_dispatcher = app::CommandDispatcher::create(app::SyncThread::Caller);
    constexpr int kCalls = 100000;
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
        (void)inline_dispatcher->dispatch_command(bench_app, make_call([](host::Reply) {}));
    double inline_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
    std::printf("dispatch dictation_set_active inline: %.2f us per call\n", inline_us);

    auto dispatcher = app::CommandDispatcher::create();
    std::vector<double> round_trips;
    std::mutex m;
    std::condition_variable cv;
    for (int i = 0; i < 10000; ++i) {
        bool done = false;
        auto sent = Clock::now();
        (void)dispatcher->dispatch_command(bench_app, make_call([&](host::Reply) {
            // Flag and notification both happen under the lock, so the waiting side cannot leave
            // the iteration, and end the life of done, while this callback still uses it.
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        }));
        std::unique_lock lock(m);
        // The predicate covers a reply that arrives before the wait begins; the notification alone
        // would then be lost.
        cv.wait(lock, [&] { return done; });
        round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::printf("dispatch through the command thread: p50 %.1f us, p99 %.1f us\n", percentile(round_trips, 0.5),
        percentile(round_trips, 0.99));
    bench_app.runtime().shutdown();
    return 0;
}
