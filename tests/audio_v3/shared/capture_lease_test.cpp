/*
 * Checks that one process-wide flag, CAPTURE_OCCUPIED, admits a single capture at a time. The
 * tests claim it through the free functions and through the owning CaptureLease, and read the flag
 * directly to see who still holds it.
 */
#include "audio_v3/shared/capture_lease.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace nuvra::audio_v3::shared {
namespace {

class CaptureLeaseTest : public ::testing::Test {
protected:
    // The flag outlives each test, so a test that stops at a failed assertion would otherwise
    // leave it claimed for the next.
    void SetUp() override { CAPTURE_OCCUPIED.store(false); }
    void TearDown() override { CAPTURE_OCCUPIED.store(false); }
};

TEST_F(CaptureLeaseTest, SecondClaimFailsUntilTheHolderReleases)
{
    ASSERT_TRUE(try_claim_capture());
    EXPECT_FALSE(try_claim_capture());
    EXPECT_TRUE(CAPTURE_OCCUPIED.load()) << "a failed claim leaves the flag set";
    release_capture();
    EXPECT_TRUE(try_claim_capture());
    release_capture();
}

TEST_F(CaptureLeaseTest, HolderReleasesOnEveryPathIncludingFailedStarts)
{
    {
        auto lease = CaptureLease::claim();
        ASSERT_TRUE(lease);
        EXPECT_FALSE(CaptureLease::claim()) << "busy while held";
        // The device fails to open: the start returns and the lease goes out of scope.
    }
    auto again = CaptureLease::claim();
    ASSERT_TRUE(again) << "the next start is not refused with capture_busy";

    CaptureLease moved = std::move(*again);
    again.reset();
    EXPECT_TRUE(CAPTURE_OCCUPIED.load()) << "a moved-from lease releases nothing";
    moved.release();
    EXPECT_FALSE(CAPTURE_OCCUPIED.load());
    // This claim belongs to someone else, so the second release() of the emptied lease must leave
    // the flag set.
    ASSERT_TRUE(try_claim_capture());
    moved.release();
    EXPECT_TRUE(CAPTURE_OCCUPIED.load()) << "releasing twice must not free someone else's claim";
    release_capture();
}

TEST_F(CaptureLeaseTest, OfSimultaneousClaimsExactlyOneWins)
{
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> winners { 0 };
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // Threads spin until all eight exist, so early ones cannot claim before the others
                // are ready to compete.
                while (!go.load()) { }
                if (try_claim_capture())
                    winners.fetch_add(1);
            });
        go.store(true);
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(winners.load(), 1);
        // Frees the winner's claim; without it the next round would count 0 winners.
        release_capture();
    }
}

}
}
