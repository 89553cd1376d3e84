/*
 * A scripted authorizer plays the system's part: it holds a numeric status, answers a prompt as
 * told and counts the prompts. permission_status turns the number into a named snapshot without
 * asking the user, while permission_request prompts when the status is undecided and otherwise
 * reports what is already settled. The last two tests leave the script and call the public
 * commands, whose answer on Linux can be steered through NUVRA_TEST_MIC_AUTH.
 */
#include "audio_v3/microphone/microphone_permission.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace nuvra::audio_v3::microphone {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedMicrophoneAuthorizer;
using Answer = ScriptedMicrophoneAuthorizer::Answer;

TEST(MicrophonePermission, MapsEverySystemStatus)
{
    struct Case {
        std::int64_t status;
        char const* json;
    };
    // Numbers 0 to 3 have names of their own. The values 4 and -1 lie just outside that range on
    // either side and must both become "unknown", which neither grants access nor offers a prompt.
    std::vector<Case> const cases {
        { 0, R"({"supported":true,"platform":"linux","status":"not_determined","granted":false,"can_prompt":true})" },
        { 1, R"({"supported":true,"platform":"linux","status":"restricted","granted":false,"can_prompt":false})" },
        { 2, R"({"supported":true,"platform":"linux","status":"denied","granted":false,"can_prompt":false})" },
        { 3, R"({"supported":true,"platform":"linux","status":"granted","granted":true,"can_prompt":false})" },
        { 4, R"({"supported":true,"platform":"linux","status":"unknown","granted":false,"can_prompt":false})" },
        { -1, R"({"supported":true,"platform":"linux","status":"unknown","granted":false,"can_prompt":false})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedMicrophoneAuthorizer authorizer(c.status);
        auto snapshot = permission_status(authorizer);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(support::json::dump(to_json(*snapshot)), c.json);
    }
}

// In the settled cases the scripted answer is picked to disagree with the status where it can:
// "already denied" is paired with Allow, so a result taken from the prompt would read "granted"
// and fail.
TEST(MicrophonePermission, RequestPromptsOnlyWhenUndecided)
{
    struct Case {
        char const* name;
        std::int64_t status;
        Answer answer;
        std::string expected_status;
        int prompts;
    };
    std::vector<Case> const cases {
        { "already denied", 2, Answer::Allow, "denied", 0 },
        { "already granted", 3, Answer::Deny, "granted", 0 },
        { "restricted", 1, Answer::Allow, "restricted", 0 },
        { "unknown", 4, Answer::Allow, "unknown", 0 },
        { "user allows", 0, Answer::Allow, "granted", 1 },
        { "user denies", 0, Answer::Deny, "denied", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMicrophoneAuthorizer authorizer(c.status, c.answer);
        auto snapshot = permission_request(authorizer);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->status, c.expected_status);
        EXPECT_EQ(snapshot->granted, c.expected_status == "granted");
        // Holds in all six cases, since after a request the status is either settled or unknown.
        EXPECT_FALSE(snapshot->can_prompt);
        EXPECT_EQ(authorizer.prompts(), c.prompts);
    }
}

TEST(MicrophonePermission, UnansweredPromptTimesOut)
{
    // Status 0 is needed to reach the prompt at all. The short limit of 50 ms keeps the test
    // quick, as this authorizer never answers.
    ScriptedMicrophoneAuthorizer authorizer(0, Answer::Never);
    auto snapshot = permission_request(authorizer, 50ms);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "macOS microphone permission prompt did not answer before timeout.");
}

TEST(MicrophonePermission, LookupErrorsAreTheCommandsErrors)
{
    ScriptedMicrophoneAuthorizer authorizer(0);
    // Status 0 would let the request go on to prompt, so getting the lookup error back shows that
    // the lookup comes first and its text is passed on unchanged.
    authorizer.set_lookup_error("Objective-C selector authorizationStatusForMediaType: is unavailable.");
    EXPECT_EQ(permission_status(authorizer).error(), "Objective-C selector authorizationStatusForMediaType: is unavailable.");
    EXPECT_EQ(permission_request(authorizer).error(), "Objective-C selector authorizationStatusForMediaType: is unavailable.");
}

TEST(MicrophonePermission, LinuxCommandsAnswerGrantedAtOnce)
{
    nuvra::testing::ScopedEnv no_override("NUVRA_TEST_MIC_AUTH", "");
    // The fields not named here keep their defaults and take part in the comparison. Comparing
    // with the command's result also fails if that result holds an error.
    auto const granted = MicrophonePermissionSnapshot { .status = "granted", .granted = true, .can_prompt = false };
    auto const start = std::chrono::steady_clock::now();
    for (auto* command : { &audio_v3_microphone_permission_status, &recording_microphone_permission_status, &audio_v3_microphone_permission_request, &recording_microphone_permission_request })
        EXPECT_EQ(command(), granted);
    // One second covers all four calls together, so a command that waited for an answer would be
    // noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MicrophonePermission, TestBuildOverrideReachesTheOtherStates)
{
    // The part before the colon is the starting status and the part after it is the answer to a
    // prompt. The status command shows the first and the request turns it into the second.
    nuvra::testing::ScopedEnv override("NUVRA_TEST_MIC_AUTH", "not_determined:deny");
    EXPECT_EQ(audio_v3_microphone_permission_status()->status, "not_determined");
    EXPECT_EQ(audio_v3_microphone_permission_request()->status, "denied");
}

}
}
