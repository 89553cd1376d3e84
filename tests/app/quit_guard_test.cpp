/*
 * Checks when a request to quit is held back so that the page can ask the user first, and how the
 * main window is brought to the front. The quit tests build a fake app with managed states, set
 * the dictation flag or start a recording, pass a run event in and read the verdict. A held-back
 * exit posts a task, so the close request shows up only after the fake's main tasks have run. The
 * window tests replace the window with a recorder of the requests sent to it.
 */
#include "app/managed_states.hpp"
#include "app/quit_guard.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace nuvra;
using app::ExitVerdict;

TEST(QuitGuard, HoldsBackOnlyCodelessExitsDuringDictationWithTheWindowOpen)
{
    // The first three fields are the inputs; held stands for both the Prevent verdict and the one
    // close request expected to follow it.
    struct Case {
        std::optional<int> code;
        bool dictating;
        bool main_exists;
        bool held;
    };
    // Only the first row is held, and changing any one of its inputs releases it. Code 0 counts as
    // a code just as 3 does, so what matters is whether a code is present, not whether it is
    // nonzero.
    std::vector<Case> table {
        { std::nullopt, true, true, true },
        { std::nullopt, true, false, false },
        { std::nullopt, false, true, false },
        { std::nullopt, false, false, false },
        { 0, true, true, false },
        { 3, true, true, false },
        { 0, false, true, false },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(::testing::Message() << "code=" << (c.code ? std::to_string(*c.code) : "none") << " dictating=" << c.dictating
                                          << " main=" << c.main_exists);
        nuvra::testing::FakeApp fake;
        ASSERT_TRUE(app::register_managed_states(fake.states()).has_value());
        fake.state<app::DictationCaptureManager>()->dictation_active = c.dictating;
        fake.set_window("main", c.main_exists);

        auto verdict = app::on_run_event(fake, host::RunEvent { host::RunEventKind::ExitRequested, "", c.code });
        EXPECT_EQ(verdict == ExitVerdict::Prevent, c.held);
        // This has to be read before the main tasks run; afterwards a posted request and one sent
        // directly would look the same.
        EXPECT_TRUE(fake.close_requests.empty()) << "the close request is posted, never sent re-entrantly";
        fake.run_main_tasks();
        EXPECT_EQ(fake.close_requests, c.held ? std::vector<std::string> { "main" } : std::vector<std::string> {});
    }
}

TEST(QuitGuard, EachFurtherExitRequestPostsAnotherCloseRequest)
{
    nuvra::testing::FakeApp fake;
    ASSERT_TRUE(app::register_managed_states(fake.states()).has_value());
    fake.state<app::DictationCaptureManager>()->dictation_active = true;
    host::RunEvent quit { host::RunEventKind::ExitRequested, "", std::nullopt };
    EXPECT_EQ(app::on_run_event(fake, quit), ExitVerdict::Prevent);
    fake.run_main_tasks();
    EXPECT_EQ(app::on_run_event(fake, quit), ExitVerdict::Prevent);
    fake.run_main_tasks();
    // Two prevented exits, each followed by a run of the main tasks, leave two entries: a question
    // already posted does not silence the next one.
    EXPECT_EQ(fake.close_requests.size(), 2u);
    // The page confirmed: it clears the flag, and the next request passes.
    fake.state<app::DictationCaptureManager>()->dictation_active = false;
    EXPECT_EQ(app::on_run_event(fake, quit), ExitVerdict::Proceed);
}

// Ctrl+Q, a signal or the last window closing while a session records: the page is asked
// to close "main", so the user gets the window's question; once the exit is decided the
// recording is stopped with its manifest final.
TEST(QuitGuard, ARunningSessionRecordingHoldsBackACodelessExitAndIsStoppedOnceTheExitIsDecided)
{
    // Locals are destroyed in reverse order, so the fake app goes before the environment override
    // and the directory declared above it.
    nuvra::testing::TempDir dir;
    auto const wav = dir.path() / "tone.wav";
    // Needs the sox program: it writes two seconds of a 440 Hz tone as 16 kHz mono 16-bit audio,
    // and a nonzero exit status ends the test here.
    ASSERT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 -b 16 {} synth 2 sine 440 2>/dev/null", wav.string()).c_str()), 0);
    auto const input = fmt::format("synthetic:{}", wav.string());
    nuvra::testing::ScopedEnv use("NUVRA_AUDIO_INPUT", input.c_str());
    nuvra::testing::FakeApp fake;
    ASSERT_TRUE(app::register_managed_states(fake.states()).has_value());
    fake.set_window("main", true);
    auto recorder = fake.state<app::V3RecorderManager>();
    ASSERT_TRUE(recorder->start(fake, { .recording_id = "quit" }));

    host::RunEvent quit { host::RunEventKind::ExitRequested, "", std::nullopt };
    EXPECT_EQ(app::on_run_event(fake, quit), ExitVerdict::Prevent);
    fake.run_main_tasks();
    EXPECT_EQ(fake.close_requests, std::vector<std::string> { "main" });
    // A request with a code passes even though the recording still runs, which is why the captures
    // have to be finished in a separate step afterwards.
    EXPECT_EQ(app::on_run_event(fake, host::RunEvent { host::RunEventKind::ExitRequested, "", 0 }), ExitVerdict::Proceed);

    app::finish_captures_before_exit(fake);
    EXPECT_FALSE(recorder->active());
    auto const manifest = audio_v3::recording::read_manifest(*audio_v3::recording::recording_dir_path(fake, "quit"));
    // The result is nested: the outer level says whether the read worked, the inner one whether
    // there was a manifest. Both must hold before the status is read.
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->status, audio_v3::recording::RecordingStatus::Stopped);
    EXPECT_EQ(app::on_run_event(fake, quit), ExitVerdict::Proceed);
}

TEST(QuitGuard, OtherRunEventsAreNotExamined)
{
    nuvra::testing::FakeApp fake;
    ASSERT_TRUE(app::register_managed_states(fake.states()).has_value());
    // With this same setup a codeless ExitRequested is prevented in the test of repeated requests,
    // so Proceed here is owed to the event kind alone.
    fake.state<app::DictationCaptureManager>()->dictation_active = true;
    for (auto kind : { host::RunEventKind::Ready, host::RunEventKind::Exit, host::RunEventKind::WindowDestroyed })
        EXPECT_EQ(app::on_run_event(fake, host::RunEvent { kind, "main", std::nullopt }), ExitVerdict::Proceed);
    fake.run_main_tasks();
    EXPECT_TRUE(fake.close_requests.empty());
}

TEST(QuitGuard, AFailedPostIsLoggedAndTheExitStaysPrevented)
{
    nuvra::testing::LogCapture logs;
    EXPECT_EQ(app::guard_exit_request(std::nullopt, true, true, [] { return false; }), ExitVerdict::Prevent);
    EXPECT_EQ(logs.messages(spdlog::level::err), std::vector<std::string> { "dictation quit confirmation could not be requested" });
    int posts = 0;
    // The callback counts its calls and then returns true through the comma operator, so the zero
    // below proves that an exit with a code never reaches the post.
    EXPECT_EQ(app::guard_exit_request(0, true, true, [&] { return ++posts, true; }), ExitVerdict::Proceed);
    EXPECT_EQ(posts, 0);
}

namespace {

struct FakeWindow final : app::MainWindowRequests {
    bool present = true;
    bool fail_all = false;
    std::string fail_at;
    std::vector<std::string> sent;
    bool exists() override { return present; }
    bool unminimize() override { return record("unminimize"); }
    bool show() override { return record("show"); }
    std::vector<std::string> tokens;
    bool set_focus(std::string const& activation_token) override { return tokens.push_back(activation_token), record("set_focus"); }
    bool record(char const* what)
    {
        sent.emplace_back(what);
        // The request was recorded before this result is worked out, so a failing one still
        // appears in sent. An empty fail_at matches no request name and lets them all succeed.
        return !fail_all && fail_at != what;
    }
};

}

TEST(SecondLaunch, PresentsMainInOrderEvenWhenRequestsFail)
{
    nuvra::testing::LogCapture logs;
    FakeWindow window;
    // All three requests fail and all three are still sent, without a log line; focus_main_window,
    // tested below, gives up at the first failure instead.
    window.fail_all = true;
    app::present_after_second_launch(window, "the-launch-token");
    EXPECT_EQ(window.sent, (std::vector<std::string> { "unminimize", "show", "set_focus" }));
    EXPECT_EQ(window.tokens, (std::vector<std::string> { "the-launch-token" }));
    EXPECT_TRUE(logs.messages().empty());

    FakeWindow gone;
    gone.present = false;
    app::present_after_second_launch(gone, "");
    EXPECT_TRUE(gone.sent.empty());
}

TEST(SignInFocus, StopsAtTheFirstFailedRequestAndSaysWhich)
{
    struct Case {
        std::string fail_at;
        std::vector<std::string> sent;
        std::string error; // empty: success
    };
    // With fail_at "show", unminimize succeeds, show is recorded and fails, and set_focus is never
    // sent, leaving two entries and the error "show failed".
    std::vector<Case> cases {
        { "", { "unminimize", "show", "set_focus" }, "" },
        { "unminimize", { "unminimize" }, "unminimize failed" },
        { "show", { "unminimize", "show" }, "show failed" },
        { "set_focus", { "unminimize", "show", "set_focus" }, "set focus failed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fail_at);
        FakeWindow window;
        window.fail_at = c.fail_at;
        auto result = app::focus_main_window(window);
        EXPECT_EQ(window.sent, c.sent);
        if (c.error.empty())
            EXPECT_TRUE(result.has_value());
        else
            EXPECT_EQ(result, std::unexpected(c.error));
    }
    FakeWindow gone;
    gone.present = false;
    EXPECT_TRUE(app::focus_main_window(gone).has_value()) << "no window: nothing to do";
    EXPECT_TRUE(gone.sent.empty());
}
