// The power assertion's three commands over a scripted backend: one assertion however
// often it is acquired, failures counted and remembered, a release that fails never
// releasing the same handle twice.

#include "recording_shared/power.hpp"
#include "recording_shared/power_json.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace nuvra::recording_shared {
namespace {

using support::json::Json;

// Answers from two queues and logs each call as text. An empty acquire queue gives handle 7 and an
// empty release queue gives success, so a test scripts just the results that differ from a working
// platform.
struct ScriptedBackend : PowerBackend {
    std::deque<std::expected<std::int64_t, std::string>> acquires;
    std::deque<std::expected<void, std::string>> releases;
    std::vector<std::string> calls;

    std::string_view platform() const override { return "linux"; }
    std::expected<std::int64_t, std::string> acquire(std::string_view reason) override
    {
        calls.push_back("acquire " + std::string(reason));
        // The front element is copied out before pop_front destroys it. Building the default as
        // the same expected type lets both arms of the conditional agree.
        auto next = acquires.empty() ? std::expected<std::int64_t, std::string>(7) : acquires.front();
        if (!acquires.empty())
            acquires.pop_front();
        return next;
    }
    std::expected<void, std::string> release(std::int64_t handle) override
    {
        calls.push_back("release " + std::to_string(handle));
        auto next = releases.empty() ? std::expected<void, std::string>() : releases.front();
        if (!releases.empty())
            releases.pop_front();
        return next;
    }
};

struct PowerTest : ::testing::Test {
    // The manager's unique_ptr takes ownership, so this pointer is for looking only and must not
    // be deleted. It has to stay declared above manager: members are initialised in order, and
    // manager reads it.
    ScriptedBackend* backend = new ScriptedBackend;
    RecordingPowerManager manager { std::unique_ptr<PowerBackend>(backend) };
};

TEST_F(PowerTest, AcquiringTwiceHoldsOneAssertionAndReleaseLetsItGo)
{
    auto first = recording_power_acquire(manager);
    ASSERT_TRUE(first) << first.error();
    auto second = recording_power_acquire(manager);
    ASSERT_TRUE(second);
    // Two acquires leave one entry in the log, so the second was answered from the state already
    // held.
    EXPECT_EQ(backend->calls, (std::vector<std::string> { "acquire Nuvra critical audio recording" }));
    // The JSON includes the acquisition time, so this also shows that a repeated acquire keeps the
    // first timestamp.
    EXPECT_EQ(to_json(*first), to_json(*second));
    Json const held = to_json(*first);
    auto const at = held["acquired_at_epoch_ms"].get<std::uint64_t>();
    // The bound catches a wrong unit: a time in seconds would be about a thousand times smaller.
    EXPECT_GT(at, 1'700'000'000'000u);
    EXPECT_EQ(held.dump(),
        R"({"active":true,"platform":"linux","assertion_kind":"no_idle_system_sleep","reason":"Nuvra critical audio recording","acquired_at_epoch_ms":)"
            + std::to_string(at) + R"(,"failure_count":0,"last_error":null})");

    auto released = recording_power_release(manager);
    ASSERT_TRUE(released);
    EXPECT_EQ(to_json(*released).dump(),
        R"({"active":false,"platform":"linux","assertion_kind":"no_idle_system_sleep","reason":null,"acquired_at_epoch_ms":null,"failure_count":0,"last_error":null})");
    EXPECT_EQ(backend->calls.back(), "release 7");

    // Nothing held: no platform call.
    ASSERT_TRUE(recording_power_release(manager));
    EXPECT_EQ(backend->calls.size(), 2u);
}

TEST_F(PowerTest, FailuresAreCountedRememberedAndClearedBySuccess)
{
    // One failure is queued. Once it is used up, the acquire further down falls back to handle 7.
    backend->acquires = { std::unexpected(std::string("logind could not be reached: no bus")) };
    auto failed = recording_power_acquire(manager);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "logind could not be reached: no bus");
    // Status succeeds after a failed acquire and carries the failure as data instead of returning
    // it as an error.
    auto status = recording_power_status(manager);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->active);
    EXPECT_EQ(status->failure_count, 1u);
    EXPECT_EQ(status->last_error, "logind could not be reached: no bus");

    // The next acquire tries again; success clears the error, the count stays.
    auto held = recording_power_acquire(manager);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->active);
    EXPECT_EQ(held->failure_count, 1u);
    EXPECT_EQ(held->last_error, std::nullopt);

    // A failed release is reported and counted, and the handle is not released again.
    backend->releases = { std::unexpected(std::string("logind inhibitor release failed: Bad file descriptor (os error 9)")) };
    auto release = recording_power_release(manager);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), "logind inhibitor release failed: Bad file descriptor (os error 9)");
    // The state is inactive although the platform refused the release: the handle is given up
    // whatever the outcome. The count goes from 1 to 2, as the acquire between the failures did
    // not reset it.
    status = recording_power_status(manager);
    EXPECT_FALSE(status->active);
    EXPECT_EQ(status->failure_count, 2u);
    EXPECT_EQ(status->last_error, "logind inhibitor release failed: Bad file descriptor (os error 9)");
    ASSERT_TRUE(recording_power_release(manager));
    EXPECT_EQ(std::count(backend->calls.begin(), backend->calls.end(), "release 7"), 1);
    // A release with nothing held counts as a success too, so it clears the remembered error.
    EXPECT_EQ(recording_power_status(manager)->last_error, std::nullopt);
}

TEST_F(PowerTest, APoisonedLockFailsEveryCommandWithItsText)
{
    (void)manager.state.with([](PowerManagerState&) { throw std::runtime_error("broken"); });
    // The three commands share one signature, which lets the list deduce a single function pointer
    // type.
    for (auto* command : { &recording_power_acquire, &recording_power_release, &recording_power_status }) {
        auto result = (*command)(manager);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Recording power manager lock is poisoned.");
    }
    // The lock is checked before the backend is used, so none of the three commands reaches the
    // platform.
    EXPECT_TRUE(backend->calls.empty());
}

}
}
