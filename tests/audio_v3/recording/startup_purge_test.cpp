/*
 * Runs purge_orphan_recordings against storage folders built by hand and checks three things: what
 * is left on disk, the returned count and the exact log messages. A test fills the root first,
 * calls the purge, then compares files and captured messages. The cases separate three outcomes
 * for an interrupted recording or leftover: deletion of an unattached orphan, finalizing of an
 * attached one as stopped, and sweeping of stale temporary files and folders that hold no
 * recording. The remaining cases cover entries that must survive untouched and roots that are
 * missing, unresolvable or unlistable.
 */
#include "audio_v3/recording/startup_purge.hpp"
#include "audio_v3/recording/storage.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/log_capture.hpp"
#include "recording_shared/test_files.hpp"

#include <chrono>
#include <fstream>
#include <unistd.h>
#include <gtest/gtest.h>

namespace nuvra::audio_v3::recording {
namespace {

namespace fs = std::filesystem;
using namespace recording_shared::test_files;

// Key order and spacing matter here, because the results are compared with whole manifest files as
// text, not as parsed JSON. Doubled braces are fmt's escape for a literal brace, and the bool
// prints as true or false without quotes, which keeps the text valid JSON.
std::string manifest_text(std::string_view id, std::string_view status, std::uint64_t segments, std::uint64_t lost_buffers = 0, bool reported = false)
{
    return fmt::format(R"({{"recording_id":"{}","status":"{}","created_at_ms":1000,"segment_count":{},"lost_segment_count":0,"lost_buffer_count":{},"loss_reported":{}}})",
        id, status, segments, lost_buffers, reported);
}

// Keeps the order of logging, so comparing the result with a list also checks which step reported
// first.
std::vector<std::string> messages_at(testing::LogCapture const& logs, spdlog::level::level_enum level)
{
    std::vector<std::string> out;
    for (auto const& r : logs.records())
        if (r.level == level)
            out.push_back(r.message);
    return out;
}

// GoogleTest builds a new fixture for each test, so neither files noted in the app nor captured
// messages carry over. root() dereferences the result of storage_root unchecked, so call it only
// while the app data dir can still be resolved.
class StartupPurgeTest : public ::testing::Test {
protected:
    fs::path root() { return *storage_root(app); }
    testing::FakeApp app;
    testing::LogCapture logs;
};

TEST_F(StartupPurgeTest, RecoversAttachedOrphansRemovesTheRestAndKeepsEverythingElse)
{
    auto r = root();
    // An orphan never attached to a session: deleted with its audio.
    put(r / "lone" / "manifest.json", manifest_text("lone", "recording", 1));
    put(r / "lone" / "000000.wav", "audio");
    // An orphan attached to a session, killed after writing segment 2 but before its
    // manifest caught up: finalized for delivery.
    put(r / "attached" / "manifest.json", manifest_text("attached", "recording", 2, 4, true));
    // This file is what separates the folder from "lone": both manifests say "recording", but only
    // the one with a delivery context is finalized instead of deleted.
    put(r / "attached" / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
    put(r / "attached" / "000000.wav", "a");
    // Segment 1 is left out on purpose of the numbering: two files exist, yet the highest index is
    // 2, so a count of files and a count from the last index give different results.
    put(r / "attached" / "000002.wav", "c");
    put(r / "attached" / "000003.wav.999999999-1.partial", "torn"); // its writer died with the process
    // Kept as they are.
    for (auto status : { "stopped", "cancelled", "blocked" })
        put(r / status / "manifest.json", manifest_text(status, status, 1));
    put(r / "no-manifest" / "000000.wav", "a");
    // A start that failed half-way: no manifest, no segment, nothing will ever take it up.
    put(r / "half-started" / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
    put(r / "torn" / "manifest.json", R"({"recording_id":"torn","status":"rec)");
    put(r / "paused" / "manifest.json", manifest_text("paused", "paused", 1));
    // The manifest alone would make this an orphan to delete, since it says "recording" and has no
    // delivery context. It must survive because of its folder name, and no warning is expected for
    // it.
    put(r / "bad.id" / "manifest.json", manifest_text("bad.id", "recording", 0));
    put(r / "file-entry", manifest_text("file-entry", "recording", 0));
    fs::create_directories(app.data_root.path() / "outside");
    put(app.data_root.path() / "outside" / "manifest.json", manifest_text("outside", "recording", 0));
    // The target holds a deletable orphan manifest, so a purge that went through the link would
    // remove data outside the storage root.
    fs::create_directory_symlink(app.data_root.path() / "outside", r / "linked");

    // Only the deleted "lone" counts. The finalized "attached" and the swept "half-started" are
    // reported in the log but not in the return value.
    EXPECT_EQ(purge_orphan_recordings(app), 1u);

    EXPECT_FALSE(fs::exists(r / "lone"));
    EXPECT_FALSE(fs::exists(r / "half-started"));
    // The segment count goes from 2 to 3, one past the last finished file 000002.wav; the partial
    // file for index 3 does not raise it to 4. The lost buffers go from 4 to 5, one more for the
    // interruption, and loss_reported returns to false although it was true before.
    EXPECT_EQ(slurp(r / "attached" / "manifest.json"),
        R"({"recording_id":"attached","status":"stopped","created_at_ms":1000,"segment_count":3,"lost_segment_count":0,"lost_buffer_count":5,"loss_reported":false})");
    EXPECT_EQ(slurp(r / "attached" / "000002.wav"), "c");
    for (auto status : { "stopped", "cancelled", "blocked" })
        EXPECT_EQ(slurp(r / status / "manifest.json"), manifest_text(status, status, 1)) << status;
    EXPECT_TRUE(fs::exists(r / "no-manifest" / "000000.wav"));
    EXPECT_TRUE(fs::exists(r / "torn" / "manifest.json"));
    EXPECT_TRUE(fs::exists(r / "paused" / "manifest.json"));
    EXPECT_TRUE(fs::exists(r / "bad.id" / "manifest.json"));
    EXPECT_TRUE(fs::exists(r / "file-entry"));
    EXPECT_TRUE(fs::exists(app.data_root.path() / "outside" / "manifest.json")) << "links are not followed";

    EXPECT_FALSE(fs::exists(r / "attached" / "000003.wav.999999999-1.partial"));
    // The one temporary file is the partial in "attached" and the one folder is "half-started".
    // The list also fixes the order: sweep, recovery, purge.
    EXPECT_EQ(messages_at(logs, spdlog::level::info),
        (std::vector<std::string> { "audio_v3 startup sweep: removed 1 stale temporary file(s) and 1 folder(s) holding no recording.",
            "audio_v3 startup recovery: finalized 1 interrupted recording(s).", "audio_v3 startup purge: removed 1 orphan recording(s)." }));
    auto warnings = messages_at(logs, spdlog::level::warn);
    // Asserted before indexing, and exact: the other kept entries must not warn. "paused" is valid
    // JSON with an unknown status, while "torn" is cut off in the middle of a string.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("audio_v3 startup purge: manifest read failed for paused: Failed to parse manifest: unknown variant `paused`")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("audio_v3 startup purge: manifest read failed for torn: Failed to parse manifest: ")) << warnings[1];

    // A second start finds nothing to do and says nothing.
    testing::LogCapture again;
    // "attached" is now stopped and "lone" is gone, so neither is picked up again. Silence is
    // checked at info level only, as the unreadable "paused" and "torn" manifests are still there.
    EXPECT_EQ(purge_orphan_recordings(app), 0u);
    EXPECT_TRUE(messages_at(again, spdlog::level::info).empty());
}

TEST_F(StartupPurgeTest, LeftoversOfKilledProcessesAreSweptAndNothingWithAudioIsTouched)
{
    auto r = root();
    auto const context = R"({"session_uuid":"s","client_instance_id":"c"})";
    // Carries the pid of the test itself, which is certain to be alive while the purge runs.
    auto const own = fmt::format("000001.wav.{}-3.partial", ::getpid());
    // Uses the file clock's own now(), because a file time cannot be portably mixed with
    // system_clock times.
    auto age = [](fs::path const& p, std::chrono::hours h) { fs::last_write_time(p, fs::file_time_type::clock::now() - h); };
    // Temporary files: a dead writer's (pid far above any pid_max) and an older build's go;
    // a live writer's stays.
    put(r / "stopped" / "manifest.json", manifest_text("stopped", "stopped", 2));
    put(r / "stopped" / "000000.wav", "a");
    put(r / "stopped" / "manifest.json.999999999-0.partial", "torn");
    put(r / "stopped" / "manifest.json.partial", "torn");
    put(r / "stopped" / own, "in flight");
    // Folders nothing else would ever remove; at start-up no recording is starting, so a
    // context without a recording goes whatever its age.
    fs::create_directories(r / "emptied");
    put(r / "ctx-old" / "delivery.json", context);
    age(r / "ctx-old" / "delivery.json", std::chrono::hours(2));
    put(r / "ctx-temp" / "delivery.json", context);
    age(r / "ctx-temp" / "delivery.json", std::chrono::hours(2));
    // This folder qualifies for removal only once its temporary file is gone, so the files have to
    // be swept before the folder is judged.
    put(r / "ctx-temp" / "manifest.json.999999999-4.partial", "torn");
    put(r / "temp-only" / "manifest.json.999999999-5.partial", "torn");
    put(r / "ctx-new" / "delivery.json", context);
    // Kept: any audio, anything unknown, a link.
    put(r / "ctx-audio" / "delivery.json", context);
    put(r / "ctx-audio" / "000000.wav", "a");
    age(r / "ctx-audio" / "delivery.json", std::chrono::hours(2));
    put(r / "unknown" / "notes.txt", "x");
    fs::create_directories(app.data_root.path() / "outside-empty");
    fs::create_directory_symlink(app.data_root.path() / "outside-empty", r / "linked");

    // Zero although much is removed: none of these folders held an orphan recording.
    EXPECT_EQ(purge_orphan_recordings(app), 0u);

    EXPECT_EQ(names_in(r / "stopped"), (std::vector<std::string> { "000000.wav", own, "manifest.json" }));
    for (auto gone : { "emptied", "ctx-old", "ctx-new", "ctx-temp", "temp-only" })
        EXPECT_FALSE(fs::exists(r / gone)) << gone;
    EXPECT_EQ(names_in(r / "ctx-audio"), (std::vector<std::string> { "000000.wav", "delivery.json" }));
    EXPECT_EQ(names_in(r / "unknown"), std::vector<std::string> { "notes.txt" });
    EXPECT_TRUE(fs::is_symlink(r / "linked"));
    EXPECT_TRUE(fs::exists(app.data_root.path() / "outside-empty"));
    // Four files: two in "stopped", one each in "ctx-temp" and "temp-only". Five folders:
    // "emptied", "ctx-old", "ctx-new", "ctx-temp" and "temp-only", so the last two count in both
    // numbers.
    EXPECT_EQ(messages_at(logs, spdlog::level::info),
        (std::vector<std::string> { "audio_v3 startup sweep: removed 4 stale temporary file(s) and 5 folder(s) holding no recording." }));
    EXPECT_TRUE(messages_at(logs, spdlog::level::warn).empty());
}

TEST_F(StartupPurgeTest, RecoveryWithoutSegmentsKeepsTheManifestCount)
{
    put(root() / "early" / "manifest.json", manifest_text("early", "recording", 0));
    put(root() / "early" / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
    EXPECT_EQ(purge_orphan_recordings(app), 0u);
    auto manifest = read_manifest(root() / "early");
    // Both layers of the result must hold a value before the double dereference below.
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->status, RecordingStatus::Stopped);
    EXPECT_EQ((*manifest)->segment_count, 0u);
    // The interruption adds one lost buffer to the manifest's 0 even when no segment was ever
    // written.
    EXPECT_EQ((*manifest)->lost_buffer_count, 1u);
    EXPECT_EQ(messages_at(logs, spdlog::level::info), (std::vector<std::string> { "audio_v3 startup recovery: finalized 1 interrupted recording(s)." }));
}

TEST_F(StartupPurgeTest, MissingRootOrAppDataDirIsZeroAndSilentOrWarned)
{
    EXPECT_EQ(purge_orphan_recordings(app), 0u);
    // Checks all levels, and has to come before the failure below, whose warning lands in the same
    // capture.
    EXPECT_TRUE(logs.messages().empty());

    app.fail_app_data_dir("Failed to resolve app data dir: no home directory");
    EXPECT_EQ(purge_orphan_recordings(app), 0u);
    EXPECT_EQ(messages_at(logs, spdlog::level::warn),
        (std::vector<std::string> { "audio_v3 startup purge: cannot resolve storage root: Failed to resolve app data dir: no home directory" }));
}

TEST_F(StartupPurgeTest, UnlistableRootIsWarnedAndZero)
{
    // Puts a regular file at the root's own path, so the path exists but listing it as a directory
    // fails.
    put(root(), "a file where the root should be");
    EXPECT_EQ(purge_orphan_recordings(app), 0u);
    auto warnings = messages_at(logs, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the prefix is compared, since the rest is the system's error text.
    EXPECT_TRUE(warnings[0].starts_with("audio_v3 startup purge: cannot list storage root: Failed to read storage root: ")) << warnings[0];
}

}
}
