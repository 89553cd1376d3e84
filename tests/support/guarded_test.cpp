#include "support/guarded.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using nuvra::support::Guarded;

TEST(Guarded, WorkRunsUnderTheLockAndReturnsItsValue)
{
    Guarded<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                (void)counter.with([](int& v) { ++v; });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter.with([](int& v) { return v; }).value(), 4000);
}

TEST(Guarded, ThrowingWorkPoisonsForGoodButIgnoringPoisonStillRuns)
{
    Guarded<int> value(std::in_place, 7);
    auto failed = value.with([](int& v) -> int {
        v = 8;
        throw std::runtime_error("boom");
    });
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(value.is_poisoned());
    EXPECT_FALSE(value.with([](int& v) { return v; }).has_value());

    int seen = 0;
    value.with_ignoring_poison([&](int& v) { seen = v; v = 0; });
    EXPECT_EQ(seen, 8);
    EXPECT_TRUE(value.is_poisoned());
}
