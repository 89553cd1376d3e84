/*
 * Checks a credential lease whose copies share one state. Work handed to with_active runs while
 * the lease is active; otherwise the call answers with the same error text that token() gives.
 * Revoking is final and waits for work already running, while work that throws leaves the lease
 * poisoned for the calls that follow.
 */
#include "credential_lease/credential_lease.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace nuvra::credential_lease {
namespace {

using Work = std::expected<int, std::string>;

TEST(CredentialLease, TokenIsAnIndependentCopy)
{
    CredentialLease lease("tok-1");
    auto copy = lease.token();
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, "tok-1");
    lease.revoke();
    EXPECT_EQ(*copy, "tok-1");
    EXPECT_EQ(lease.token().error(), "Native delivery credentials have been revoked.");
}

TEST(CredentialLease, RevocationIsFinalHarmlessTwiceAndSharedByCopies)
{
    CredentialLease lease("tok");
    CredentialLease copy = lease;
    EXPECT_TRUE(copy.same_lease(lease));
    // Identity follows the shared state, not the token text: a second lease built from the same
    // "tok" is a different lease.
    EXPECT_FALSE(CredentialLease("tok").same_lease(lease));
    EXPECT_TRUE(lease.is_active());
    copy.revoke();
    copy.revoke();
    EXPECT_FALSE(lease.is_active());
    EXPECT_FALSE(copy.is_active());
}

TEST(CredentialLease, WithActivePassesResultsThroughAndSkipsWorkWhenRevoked)
{
    CredentialLease lease("tok");
    EXPECT_EQ(lease.with_active([] { return Work(7); }), Work(7));
    EXPECT_EQ(lease.with_active([] { return Work(std::unexpect, "own error"); }).error(), "own error");
    lease.revoke();
    bool ran = false;
    auto result = lease.with_active([&] {
        ran = true;
        return Work(1);
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(result.error(), "Native delivery credentials have been revoked.");
    EXPECT_EQ(std::string(revoked_text).size(), 46u);
}

TEST(CredentialLease, RevokeWaitsForRunningWorkAndLaterWorkFindsItRevoked)
{
    CredentialLease lease("tok");
    std::atomic<bool> started { false };
    std::atomic<bool> finished { false };
    std::atomic<bool> revoke_returned_early { false };
    std::thread worker([&] {
        auto result = lease.with_active([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            finished = true;
            return Work(42);
        });
        EXPECT_EQ(result, Work(42));
    });
    // Revoking before the work has begun would make with_active refuse it, so the main thread
    // waits here until the work is inside the lease.
    while (!started)
        std::this_thread::yield();
    lease.revoke();
    // Sampled before join(), because after it finished would be true in any case. Had revoke() not
    // waited out the 150 ms of work, finished would still be false here.
    revoke_returned_early = !finished;
    worker.join();
    EXPECT_FALSE(revoke_returned_early);
    EXPECT_FALSE(lease.with_active([] { return Work(1); }));
}

TEST(CredentialLease, WorkThatThrowsPoisonsTheLease)
{
    CredentialLease lease("tok");
    // The exception does not escape with_active; the caller receives the poisoned error as an
    // ordinary result.
    auto result = lease.with_active([]() -> Work { throw std::runtime_error("boom"); });
    EXPECT_EQ(result.error(), "Native credential lease lock is poisoned.");
    EXPECT_EQ(std::string(poisoned_text).size(), 41u);
    EXPECT_FALSE(lease.is_active());
    EXPECT_EQ(lease.token().error(), "Native credential lease lock is poisoned.");
    EXPECT_EQ(lease.with_active([] { return Work(1); }).error(), "Native credential lease lock is poisoned.");
    lease.revoke(); // still succeeds
    EXPECT_FALSE(lease.is_active());
}

}
}
