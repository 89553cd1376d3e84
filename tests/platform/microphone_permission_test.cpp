/*
 * Pins down the contract of the microphone authorizers: status() reports a state, and request()
 * waits up to a timeout for an answer. Both return a value or an error text, and an empty optional
 * from request() means that nobody answered in time. The Linux authorizer is tried directly, the
 * scripted one through its text form and its constructor, and default_microphone_authorizer()
 * through the environment variable that picks a state.
 */
#include "platform/linux/linux_microphone_authorizer.hpp"
#include "platform/microphone_permission.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace nuvra::platform {
namespace {

using namespace std::chrono_literals;

TEST(MicrophonePermission, LinuxIsGrantedWithoutAPrompt)
{
    linux::LinuxMicrophoneAuthorizer authorizer;
    EXPECT_EQ(authorizer.status(), authorization::granted);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(authorizer.request(300s).value(), std::optional<bool> { true });
    // The 300 s timeout against a limit of 1 s shows that request() returns at once instead of
    // waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MicrophonePermission, ScriptedStatesFromText)
{
    using Answer = std::optional<bool>;
    struct Case {
        char const* text;
        std::int64_t status;
        Answer answer;
        std::int64_t status_after;
    };
    std::vector<Case> const cases {
        { "granted", authorization::granted, true, authorization::granted },
        { "denied", authorization::denied, false, authorization::denied },
        { "restricted", authorization::restricted, false, authorization::denied },
        { "not_determined:grant", authorization::not_determined, true, authorization::granted },
        { "not_determined:deny", authorization::not_determined, false, authorization::denied },
        { "not_determined:never", authorization::not_determined, std::nullopt, authorization::not_determined },
        { "4", 4, true, authorization::granted },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto authorizer = scripted_authorizer_from_text(c.text);
        ASSERT_TRUE(authorizer) << authorizer.error();
        EXPECT_EQ((*authorizer)->status(), c.status);
        // Only undecided rows are asked, so answer and status_after are compared for those alone.
        // With "not_determined:never" the 20 ms run out, the status stays undecided, and the
        // prompt is still counted once.
        if (std::string_view(c.text).starts_with("not_determined")) {
            EXPECT_EQ((*authorizer)->request(20ms).value(), c.answer);
            EXPECT_EQ((*authorizer)->status(), c.status_after);
            EXPECT_EQ((*authorizer)->prompts(), 1);
        }
    }
    // "4" above is accepted as a bare number, while "3x" must fail because of what follows its
    // digit.
    for (auto bad : { "", "allowed", "not_determined", "3x" })
        EXPECT_FALSE(scripted_authorizer_from_text(bad)) << bad;
}

TEST(MicrophonePermission, NeverAnsweringWaitsTheWholeTimeout)
{
    ScriptedMicrophoneAuthorizer authorizer(authorization::not_determined, ScriptedMicrophoneAuthorizer::Answer::Never);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(authorizer.request(50ms).value(), std::optional<bool> {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(MicrophonePermission, LookupErrorsComeBackAsValues)
{
    ScriptedMicrophoneAuthorizer authorizer(authorization::not_determined);
    // The error wins over the undecided state: request() returns it without prompting, so the
    // count stays 0.
    authorizer.set_lookup_error("AVCaptureDevice class is unavailable.");
    EXPECT_EQ(authorizer.status().error(), "AVCaptureDevice class is unavailable.");
    EXPECT_EQ(authorizer.request(1s).error(), "AVCaptureDevice class is unavailable.");
    EXPECT_EQ(authorizer.prompts(), 0);
}

TEST(MicrophonePermission, TestBuildsHonourTheOverride)
{
    {
        nuvra::testing::ScopedEnv override("NUVRA_TEST_MIC_AUTH", "denied");
        EXPECT_EQ(default_microphone_authorizer()->status(), authorization::denied);
    }
    {
        // A text that cannot be parsed falls back to granted, the state the Linux authorizer
        // reports, rather than failing.
        nuvra::testing::ScopedEnv override("NUVRA_TEST_MIC_AUTH", "nonsense");
        EXPECT_EQ(default_microphone_authorizer()->status(), authorization::granted);
    }
    nuvra::testing::ScopedEnv override("NUVRA_TEST_MIC_AUTH", "");
    EXPECT_EQ(default_microphone_authorizer()->status(), authorization::granted);
}

}
}
