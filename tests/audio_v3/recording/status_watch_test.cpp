/*
 * Checks when a recorder's status is passed on to the page, first as pure decisions and then
 * through a live watch. The table tests feed levels and flags to page_shows_differently,
 * next_meter_step and StatusChanges, handing in the time of each reading so that rate limits are
 * tested without sleeping. StatusChanges keeps what was last told and the activity-floor crossings
 * held back since, so the order and times of its readings matter. The fixture tests start a
 * V3RecorderManager on a synthetic microphone, attach watch_recorder_status, pump audio by hand
 * and wait for the events that reach the fake app.
 */
#include "audio_v3/recording/status_watch.hpp"

#include "platform/forwarding_host.hpp"
#include "platform/synthetic_audio_input.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace nuvra::audio_v3::recording {
namespace {

using namespace std::chrono_literals;

// The level is a linear amplitude where 1.0 is full scale, so dBFS is 20 * log10(level): 0.1 is
// -20 dBFS and 0.05 about -26.
V3RecorderStatus running(float level) { return { .active = true, .level = level }; }

// When a table's first reading is taken.
auto const kFirstReading = StatusChanges::Clock::time_point {} + 1h;

// A table's row: whether the page, told `told`, would show or decide `now` differently.
struct Case {
    char const* name;
    V3RecorderStatus told;
    V3RecorderStatus now;
    bool differs;
};

// Takes the status by value, so the caller's copy stays as it was and a table row can change one
// flag of a shared status.
V3RecorderStatus with(V3RecorderStatus s, auto change)
{
    change(s);
    return s;
}

TEST(RecorderStatusChanges, TellsWhatThePageWouldShowDifferently)
{
    // The meter spans -60 to 0 dBFS in 30 steps of 2 dB. From 0.1 at step 20, the level 0.1245 is
    // about -18.1 dBFS or step 20.95, less than one step off, so nothing moves; 0.1303 is about
    // -17.7 dBFS or step 21.15, so it does. This margin keeps a level that hovers between two
    // steps from producing a stream of updates.
    Case const cases[] = {
        { "the same status", running(0.1F), running(0.1F), false },
        // -20 dBFS is step 20 of the meter's 30; it moves once the level is more than a step off.
        { "the level 1 dB up: the meter stays", running(0.1F), running(0.1123F), false },
        { "the level 1.9 dB up: the meter stays", running(0.1F), running(0.1245F), false },
        { "the level 2.3 dB up: a step", running(0.1F), running(0.1303F), true },
        { "the level 1.9 dB down: the meter stays", running(0.1F), running(0.0804F), false },
        { "the level 2.3 dB down: a step", running(0.1F), running(0.0767F), true },
        { "below -60 dBFS the page shows silence", running(0.0005F), running(0.0001F), false },
        { "silence to -70 dBFS", running(0.0F), running(0.0003F), false },
        { "silence to -59 dBFS: less than a step, the meter stays empty", running(0.0F), running(0.0012F), false },
        { "silence to -57 dBFS: a step", running(0.0F), running(0.0014F), true },
        { "-50 dBFS to no signal: the meter empties", running(0.0032F), running(0.0F), true },
        { "a level that is not a number is silence", running(0.0F), running(std::nanf("")), false },
        { "the capture lost", running(0.1F), with(running(0.1F), [](auto& s) { s.capture_lost = true; }), true },
        { "the recording disavowed", running(0.1F), with(running(0.1F), [](auto& s) { s.server_invalidated = true; }), true },
        { "storage failing", running(0.1F), with(running(0.1F), [](auto& s) { s.storage_failing = true; }), true },
        { "more audio lost", running(0.1F), with(running(0.1F), [](auto& s) { s.lost_seconds = 0.1; }), true },
        { "the service out of reach", running(0.1F), with(running(0.1F), [](auto& s) { s.service_unreachable = true; }), true },
        { "no longer running", running(0.0F), V3RecorderStatus {}, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(page_shows_differently(c.told, c.now), c.differs) << c.name;
}

// The third argument of page_shows_differently is false here, meaning no meter is on screen. Then
// the size of a level change no longer matters, only the side of the floor it ends on: 0.1 to
// 0.0032 is 30 dB but stays above, while 0.0017 (about -55.4 dBFS) falls below. Flags count as
// they do on screen.
TEST(RecorderStatusChanges, OffScreenTellsTheFlagsAndTheLevelCrossingTheActivityFloor)
{
    // -55 dBFS is 0.001778; the page counts a level at or above it as activity.
    Case const cases[] = {
        { "speech 6 dB down", running(0.1F), running(0.05F), false },
        { "speech 30 dB down, still above the floor", running(0.1F), running(0.0032F), false },
        { "speech to below the floor", running(0.1F), running(0.0017F), true },
        { "from below the floor to just on it", running(0.0017F), running(0.00178F), true },
        { "silence to -70 dBFS", running(0.0F), running(0.0003F), false },
        { "a level that is not a number is below the floor", running(0.1F), running(std::nanf("")), true },
        { "the capture lost", running(0.1F), with(running(0.1F), [](auto& s) { s.capture_lost = true; }), true },
        { "no longer running", running(0.1F), V3RecorderStatus {}, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(page_shows_differently(c.told, c.now, false), c.differs) << c.name;

    // Back on screen, what was held back is told at the next reading.
    StatusChanges changes;
    auto const at = kFirstReading;
    // The first reading is told even off screen, as there is nothing earlier to compare it with.
    ASSERT_TRUE(changes.next(running(0.1F), false, at));
    // Both levels are above the floor, so this 6 dB drop is held back; the page still has 0.1.
    EXPECT_FALSE(changes.next(running(0.05F), false, at + 1s));
    auto told = changes.next(running(0.05F), true, at + 2s);
    ASSERT_TRUE(told);
    EXPECT_FLOAT_EQ(told->level, 0.05F);
}

TEST(RecorderStatusChanges, TheFirstIsToldAndADriftOnceItMovesTheMeterAStep)
{
    StatusChanges changes;
    auto at = kFirstReading;
    ASSERT_TRUE(changes.next(running(0.1F), true, at));
    // Advancing the time inside the call keeps the readings a full second apart, so the limit on
    // how often a level is told plays no part in this test.
    EXPECT_FALSE(changes.next(running(0.1F), true, at += 1s));
    // 0.4 dB a reading: measured against what the meter shows, not the reading before; the
    // sixth is more than a step (2 dB) from it.
    float level = 0.1F;
    int told = 0;
    for (int i = 0; i < 6; ++i) {
        // A factor of 1.0471 is just under 0.4 dB. Five readings add up to slightly less than 2
        // dB, which is not yet more than a step; the sixth reaches about 2.4 dB and is told.
        // Compared with the previous reading instead, a slow drift would never be told.
        level *= 1.0471F;
        if (auto status = changes.next(running(level), true, at += 1s)) {
            ++told;
            EXPECT_FLOAT_EQ(status->level, level);
        }
    }
    // After the sixth reading the loop ends, so exactly one is told and none of the five before
    // it.
    EXPECT_EQ(told, 1);
}

TEST(RecorderStatusChanges, TheMetersStepsAreThePages)
{
    // The page's meter (nextMeterLevel) takes the same steps from the same levels.
    struct Row {
        // The three fields are the new level, the step the meter shows now and the step it must
        // show next.
        float level;
        int shown;
        int next;
    };
    // The result depends on the step already shown. 0.0944 is about -20.5 dBFS, or step 19.75:
    // from 19 it is 0.75 off and held, from 21 it is 1.25 off and moves to the nearest step, 20.
    // Likewise 0.0014 is about step 1.46 and lands on 1. Silence and full scale bypass the
    // holding, so the meter can empty and fill completely.
    Row const rows[] = {
        { 0.0F, 12, 0 }, { std::nanf(""), 12, 0 }, { 0.0009F, 3, 0 },               // below -60.5 dBFS: empty
        { 1.0F, 0, 30 }, { 2.0F, 10, 30 },                                          // full scale and beyond: full
        { 0.1F, 20, 20 }, { 0.1F, 21, 21 }, { 0.0944F, 19, 19 },                    // within a step: held
        { 0.1F, 22, 20 }, { 0.1F, 18, 20 }, { 0.0944F, 21, 20 }, { 0.0014F, 0, 1 }, // more than a step: moved
    };
    for (auto const& row : rows)
        EXPECT_EQ(next_meter_step(row.level, row.shown), row.next) << row.level << " from " << row.shown;

    // A meter back on screen is told the level at once, moved or not.
    StatusChanges changes;
    auto const at = kFirstReading;
    ASSERT_TRUE(changes.next(running(0.1F), true, at));
    // This off-screen reading is what makes the next one count as a return to the screen. Without
    // it the unchanged level would not be told.
    EXPECT_FALSE(changes.next(running(0.1F), false, at + 1s));
    EXPECT_TRUE(changes.next(running(0.1F), true, at + 2s));
    EXPECT_FALSE(changes.next(running(0.1F), true, at + 3s));
}

TEST(RecorderStatusChanges, OnScreenTheLevelIsToldAtMostFiveTimesASecondAFlagAtOnce)
{
    using namespace std::chrono;
    struct Row {
        char const* name;
        V3RecorderStatus now;
        // Time since the first told status, which starts the 200 ms interval.
        milliseconds after;
        bool told;
    };
    auto const loud = running(0.1F);
    // The edge is inclusive: 199 ms is held and 200 ms is told. On screen even a fall below the
    // activity floor waits for the interval; flags and the end of the recording do not.
    Row const rows[] = {
        { "the level 6 dB down, 100 ms after the last told", running(0.05F), 100ms, false },
        { "the level 6 dB down, 199 ms after", running(0.05F), 199ms, false },
        { "the level 6 dB down, 200 ms after", running(0.05F), 200ms, true },
        { "to silence, 100 ms after", running(0.0F), 100ms, false },
        { "to silence, 200 ms after", running(0.0F), 200ms, true },
        { "below the activity floor, 100 ms after", running(0.0017F), 100ms, false },
        { "below the activity floor, 200 ms after", running(0.0017F), 200ms, true },
        { "the capture lost, 100 ms after", with(loud, [](auto& s) { s.capture_lost = true; }), 100ms, true },
        { "more audio lost, 100 ms after", with(loud, [](auto& s) { s.lost_seconds = 0.1; }), 100ms, true },
        { "no longer running, 100 ms after", V3RecorderStatus {}, 100ms, true },
    };
    for (auto const& row : rows) {
        // A new object for each row, so that the interval always starts at the row's own first
        // reading.
        StatusChanges changes;
        auto const at = kFirstReading;
        ASSERT_TRUE(changes.next(loud, true, at));
        EXPECT_EQ(changes.next(row.now, true, at + row.after).has_value(), row.told) << row.name;
    }

    // A level held back is told at the first reading past the interval.
    StatusChanges changes;
    auto at = kFirstReading;
    ASSERT_TRUE(changes.next(loud, true, at));
    EXPECT_FALSE(changes.next(running(0.05F), true, at + 100ms));
    // This status is told at 200 ms and starts the next interval, which is why the pause below is
    // held until 400 ms.
    auto told = changes.next(running(0.05F), true, at + 200ms);
    ASSERT_TRUE(told);
    EXPECT_FLOAT_EQ(told->level, 0.05F);

    // A pause and speech again within the interval: told at its end, the crossings with their
    // times, what the meter shows as it is then.
    EXPECT_FALSE(changes.next(running(0.0005F), true, at + 250ms));
    EXPECT_FALSE(changes.next(running(0.05F), true, at + 300ms));
    // The level equals the one told at 200 ms, so the meter has no reason to move. The status is
    // told all the same, because two crossings are waiting.
    told = changes.next(running(0.05F), true, at + 400ms);
    ASSERT_TRUE(told);
    EXPECT_FLOAT_EQ(told->level, 0.05F);
    auto const crossings = changes.take_crossings();
    // Only changes of side are listed: the drop from 0.1 to 0.05 stayed above the floor and left
    // no entry.
    ASSERT_EQ(crossings.size(), 2U);
    EXPECT_FLOAT_EQ(crossings[0].level, 0.0005F);
    EXPECT_EQ(crossings[0].at, at + 250ms);
    EXPECT_FLOAT_EQ(crossings[1].level, 0.05F);
    EXPECT_EQ(crossings[1].at, at + 300ms);
}

// Off screen the wait is a second, counted from the first held crossing and not from the last told
// status.
TEST(RecorderStatusChanges, OffScreenCrossingsAreHeldAndToldTogetherWithTheirTimes)
{
    using namespace std::chrono;
    auto const speech = running(0.1F), pause = running(0.0005F);
    auto const lost = with(speech, [](auto& s) { s.capture_lost = true; });
    struct Row {
        char const* name;
        // The readings after the first (speech, told), each 100 ms after the one before.
        std::vector<V3RecorderStatus> readings;
        // Whether a meter is on screen at the last reading; the readings before it are all taken
        // off screen.
        bool on_screen_at_last;
        bool told_at_last;
        std::vector<float> crossings; // told with the last reading
    };
    // In the second row the ninth reading comes at 900 ms, 800 ms after the first crossing at 100
    // ms, so nothing is told yet. In the third the eleventh comes at 1100 ms, exactly one second
    // after it, and is told with all three crossings, its own included. The last row runs just as
    // long without a crossing, which shows that time alone triggers nothing.
    Row const rows[] = {
        { "one crossing, 100 ms later: held", { pause }, false, false, {} },
        { "crossings within a second: held", { pause, speech, pause, speech, pause, speech, pause, speech, pause }, false, false, {} },
        { "a second after the first crossing: told with every one",
            { pause, speech, speech, speech, speech, speech, speech, speech, speech, speech, pause },
            false, true, { 0.0005F, 0.1F, 0.0005F } },
        { "a flag: told at once with what was held", { pause, lost }, false, true, { 0.0005F } },
        { "back on screen: told at once with what was held", { pause, pause }, true, true, { 0.0005F } },
        { "no crossing: nothing held, nothing told", { speech, speech, speech, speech, speech, speech, speech, speech, speech, speech, speech }, false, false, {} },
    };
    for (auto const& row : rows) {
        StatusChanges changes;
        auto at = kFirstReading;
        ASSERT_TRUE(changes.next(speech, false, at));
        std::vector<StatusChanges::Clock::time_point> crossed;
        // Stops before the last reading, which is checked separately. Nothing may be told before
        // it, or the held crossings would already have gone out.
        for (std::size_t i = 0; i + 1 < row.readings.size(); ++i)
            EXPECT_FALSE(changes.next(row.readings[i], false, at += 100ms)) << row.name << " reading " << i;
        auto const told = changes.next(row.readings.back(), row.on_screen_at_last, at += 100ms);
        ASSERT_EQ(told.has_value(), row.told_at_last) << row.name;
        if (!told)
            continue;
        auto const crossings = changes.take_crossings();
        std::vector<float> levels;
        for (auto const& c : crossings)
            levels.push_back(c.level);
        // Exact float comparison works here because the levels are handed back as they came in,
        // without arithmetic.
        EXPECT_EQ(levels, row.crossings) << row.name;
        // Each with the time of its reading: the first 100 ms after the first told.
        ASSERT_FALSE(crossings.empty()) << row.name;
        EXPECT_EQ(crossings.front().at, kFirstReading + 100ms) << row.name;
        // Taking the crossings also empties the list, so the same crossing is not delivered twice.
        EXPECT_TRUE(changes.take_crossings().empty()) << row.name;
    }
}

// The watch of a real recorder from a synthetic microphone the test pumps.
class RecorderStatusWatch : public ::testing::Test {
protected:
    RecorderStatusWatch()
    {
        std::vector<platform::SyntheticDevice> devices;
        // One second at 16 kHz. 16384 of 32768 is half of full scale, hence 0.5.
        std::vector<std::int16_t> const loud(16000, 16384); // a level of 0.5
        devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<std::int16_t const>(loud), 1, 16000) });
        // With manual pacing audio moves only when a test calls pump, so a test decides which
        // level the recorder has seen before it waits for an event.
        m_host = std::make_shared<platform::SyntheticHost>(std::move(devices),
            platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall }, 0);
        RecorderEnvironment environment;
        // The manager gets a forwarding host of its own while the test keeps m_host to pump. The
        // lambda reads m_host when it is called, so a test may put another host there before it
        // starts a recording.
        environment.audio_host = [this] { return std::make_unique<platform::testing::ForwardingHost>(m_host); };
        manager = std::make_shared<V3RecorderManager>(std::move(environment));
    }

    // The events `to` was told so far, once `count` of them have come.
    static std::vector<nuvra::testing::FakeApp::Event> wait_for_events(std::size_t count, nuvra::testing::FakeApp& to)
    {
        // Polls because the events arrive while the test waits. After 20 seconds it returns
        // whatever has come, possibly fewer than asked for, so callers must assert the size before
        // they index.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        auto events = to.emitted_events();
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            events = to.emitted_events();
        }
        return events;
    }
    std::vector<nuvra::testing::FakeApp::Event> wait_for_events(std::size_t count) { return wait_for_events(count, app); }

    // Declared first and therefore destroyed last, after the fixture has let go of the manager and
    // the host.
    nuvra::testing::FakeApp app;
    std::shared_ptr<platform::SyntheticHost> m_host;
    std::shared_ptr<V3RecorderManager> manager;
    std::shared_ptr<ServerDisavowal> disavowal = std::make_shared<ServerDisavowal>();
};

TEST_F(RecorderStatusWatch, TellsTheRecordingsChangesUntilItStops)
{
    ASSERT_TRUE(manager->start(app, { .recording_id = "rec-1" }));
    watch_recorder_status(app, manager, disavowal, "rec-1");
    // Waits before pumping, so that the first event is the silent status; otherwise it could
    // already carry the level of the audio.
    auto events = wait_for_events(1);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].event, kRecorderStatusEvent);
    EXPECT_EQ(events[0].payload["recording_id"], "rec-1");
    EXPECT_EQ(events[0].payload["status"], to_json(running(0.0F)));

    // 1600 samples are 0.1 s at 16 kHz.
    m_host->pump(1600);
    events = wait_for_events(2);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_FLOAT_EQ(events[1].payload["status"]["level"].get<float>(), 0.5F);

    // The same level again is not told; the service's refusal is.
    m_host->pump(1600);
    // If the repeated level had been told, it would be the third event and the check for
    // server_invalidated below would fail on it.
    EXPECT_TRUE(disavowal->disavow("rec-1"));
    events = wait_for_events(3);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[2].payload["status"]["server_invalidated"], true);
    EXPECT_FLOAT_EQ(events[2].payload["status"]["level"].get<float>(), 0.5F);

    ASSERT_TRUE(manager->stop());
    events = wait_for_events(4);
    ASSERT_EQ(events.size(), 4U);
    // The last event is a default status: no longer active, with the level and flags cleared.
    EXPECT_EQ(events[3].payload["status"], to_json(V3RecorderStatus {}));
}

TEST_F(RecorderStatusWatch, WithoutAMeterOnScreenOnlyTheLevelCrossingTheActivityFloorIsTold)
{
    // 0.1 s each: half full scale, a quarter (6 dB down, still above the floor), silence.
    std::vector<std::int16_t> clip(1600, 16384);
    clip.insert(clip.end(), 1600, 8192);
    clip.insert(clip.end(), 1600, 0);
    struct Row {
        char const* name;
        bool window_shown;
        bool meter;
        bool quarter_told;
    };
    // A visible window and a meter on the page are both needed; with either one missing the
    // quarter is not told.
    Row const rows[] = {
        { "a meter on screen", true, true, true },
        { "the window hidden", false, true, false },
        { "no meter on the page", true, false, false },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<platform::SyntheticDevice> devices;
        devices.push_back({ .native_name = "mic", .display_name = "Mic", .clip = platform::AudioClip::from_samples(std::span<std::int16_t const>(clip), 1, 16000) });
        // Replaces the host before start, so each row plays the clip from its beginning.
        m_host = std::make_shared<platform::SyntheticHost>(std::move(devices),
            platform::SyntheticOptions { .pacing = platform::Pacing::Manual, .at_end = platform::ClipEnd::Stall }, 0);
        // A new app for each row, so events are counted from zero and those of the row before do
        // not mix in.
        nuvra::testing::FakeApp fresh;
        fresh.shown = row.window_shown;
        // Set before the recording starts, so the watch finds the right setting from its first
        // reading.
        manager->show_level(row.meter);
        std::string const id = "rec-" + std::to_string(++n);
        ASSERT_TRUE(manager->start(fresh, { .recording_id = id }));
        watch_recorder_status(fresh, manager, disavowal, id);
        auto events_now = [&](std::size_t count) { return wait_for_events(count, fresh); };
        ASSERT_EQ(events_now(1).size(), 1U);

        m_host->pump(1600);
        auto events = events_now(2);
        ASSERT_EQ(events.size(), 2U);
        EXPECT_FLOAT_EQ(events[1].payload["status"]["level"].get<float>(), 0.5F);

        // With a meter on screen the quarter is told (within the interval); without one, the
        // next status the page hears is the silence.
        m_host->pump(1600);
        if (row.quarter_told) {
            events = events_now(3);
            ASSERT_EQ(events.size(), 3U);
            EXPECT_FLOAT_EQ(events[2].payload["status"]["level"].get<float>(), 0.25F);
        }
        m_host->pump(1600);
        // Without a meter the third event must be the silence. A quarter told by mistake would
        // take that place and fail the level check. Off screen a crossing may be held for a
        // second, which the 20 second wait covers.
        events = events_now(row.quarter_told ? 4 : 3);
        ASSERT_EQ(events.size(), row.quarter_told ? 4U : 3U);
        EXPECT_FLOAT_EQ(events.back().payload["status"]["level"].get<float>(), 0.0F);
        ASSERT_TRUE(manager->stop());
    }
}

TEST(RecorderLevelShown, ANewPageStartsWithoutAMeter)
{
    V3RecorderManager manager;
    EXPECT_FALSE(manager.level_shown());
    manager.show_level(true);
    EXPECT_TRUE(manager.level_shown());
    // Clears what the old page asked for with show_level; the new page has to ask again.
    manager.page_replaced();
    EXPECT_FALSE(manager.level_shown());
}

TEST_F(RecorderStatusWatch, AStatusItCannotReadEndsItWithTheFailureForThePageToAskAbout)
{
    ASSERT_TRUE(manager->start(app, { .recording_id = "rec-1" }));
    watch_recorder_status(app, manager, disavowal, "rec-1");
    // The first status has to be out before the lock is poisoned, or the failure could be the
    // first event.
    ASSERT_EQ(wait_for_events(1).size(), 1U);
    manager->poison_for_test();
    auto events = wait_for_events(2);
    ASSERT_EQ(events.size(), 2U);
    // The whole payload is compared, so the failure carries an error in place of a status, not
    // beside it.
    EXPECT_EQ(events[1].payload, (host::Json { { "recording_id", "rec-1" }, { "error", std::string(kRecorderLockPoisoned) } }));
}

}
}
