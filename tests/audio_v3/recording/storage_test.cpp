/*
 * Checks the v3 recording store against real files: how recordings, segments, manifests and
 * delivery contexts are named, written, listed, read, updated and deleted, and what each failure
 * reports. Tests run in both directions: some write through the store and compare the raw bytes,
 * names and modes on disk, others plant raw files, folders or links and read them through the
 * store. Many error texts are compared whole or by prefix, so rewording one in the store breaks a
 * test here. The last tests change one manifest both through the writer's handle and through the
 * functions that take a folder, since both must end in a single consistent file.
 */
#include "recording_shared/format.hpp"
#include "test_support/skips.hpp"
#include "recording_shared/native_pcm_processor.hpp"
#include "audio_v3/recording/storage.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"
#include "recording_shared/test_files.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nuvra::audio_v3::recording {
namespace {

namespace fs = std::filesystem;
using namespace recording_shared::test_files;

// googletest builds a new fixture object for each test, so each one gets its own FakeApp, and a
// forced app-data failure in one test does not carry over to the next.
class StorageTest : public ::testing::Test {
protected:
    // Resolves again on each call and dereferences without a check, so it may be called only while
    // the app data dir resolves. Tests that force a failure call storage_root directly instead.
    fs::path root() { return *storage_root(app); }
    testing::FakeApp app;
};

// Covers both refusal reasons and the length edge: 64 characters pass, 65 do not. An id becomes a
// folder name under the root, which is why separators and dot names must be refused.
TEST(RecordingId, Table)
{
    struct Case {
        std::string id;
        char const* error; // nullptr: valid
    };
    // The accepted rows show letters of both cases, digits, '-' and '_'. The NUL row passes its
    // length, 3, explicitly: built from the bare literal, the string would stop at the NUL and
    // become "a", a valid id. The accented row holds bytes outside ASCII, which are refused even
    // though they are valid UTF-8.
    Case const cases[] = {
        { std::string(64, 'a'), nullptr },
        { "Ab-09_zZ", nullptr },
        { "3f2b8c1e-5d4a-4e2b-9c7d-1a2b3c4d5e6f", nullptr },
        { std::string(65, 'a'), "Invalid recording id: empty or too long." },
        { "", "Invalid recording id: empty or too long." },
        { ".", "Invalid recording id: forbidden characters." },
        { "..", "Invalid recording id: forbidden characters." },
        { "a/b", "Invalid recording id: forbidden characters." },
        { "../escape", "Invalid recording id: forbidden characters." },
        { "a b", "Invalid recording id: forbidden characters." },
        { "caf\xC3\xA9", "Invalid recording id: forbidden characters." },
        { std::string("a\0b", 3), "Invalid recording id: forbidden characters." },
        { "a\\b", "Invalid recording id: forbidden characters." },
    };
    for (auto const& c : cases) {
        auto result = validate_recording_id(c.id);
        if (c.error) {
            // The error may be read only from a failed result, so this must be an ASSERT: it
            // leaves the test before the next line can ask a success for its error.
            ASSERT_FALSE(result) << c.id;
            EXPECT_EQ(result.error(), c.error) << c.id;
        } else {
            EXPECT_TRUE(result) << c.id;
        }
    }
}

TEST_F(StorageTest, PathsUnderTheAppDataDirAndIdsCheckedFirst)
{
    EXPECT_EQ(root(), *app.app_data_dir() / "recording-audio" / "v3");
    EXPECT_EQ(*recording_dir_path(app, "r1"), root() / "r1");
    EXPECT_EQ(recording_dir_path(app, "../x").error(), "Invalid recording id: forbidden characters.");
    EXPECT_FALSE(fs::exists(root())) << "resolving creates nothing";

    // The first failure text is plain and gets the store's prefix; the second already carries the
    // prefix and must come back unchanged.
    app.fail_app_data_dir("no home directory");
    EXPECT_EQ(storage_root(app).error(), "Failed to resolve app data dir: no home directory");
    app.fail_app_data_dir("Failed to resolve app data dir: HOME is unset");
    EXPECT_EQ(storage_root(app).error(), "Failed to resolve app data dir: HOME is unset") << "never prefixed twice";
    // The app data dir still fails at this point. Getting the id error instead of the path error
    // proves that the id is checked before the root is resolved.
    EXPECT_EQ(recording_dir_path(app, "").error(), "Invalid recording id: empty or too long.");
}

// Six digits is a minimum width, not a limit: larger indices simply get longer names, up to 20
// digits for UINT64_MAX. Name order therefore matches index order only up to 999999, as
// "1234567.wav" sorts before "999999.wav".
TEST(SegmentNames, ZeroPaddedToAtLeastSixDigits)
{
    EXPECT_EQ(segment_file_name(0), "000000.wav");
    EXPECT_EQ(segment_file_name(42), "000042.wav");
    EXPECT_EQ(segment_file_name(999'999), "999999.wav");
    EXPECT_EQ(segment_file_name(1'234'567), "1234567.wav");
    EXPECT_EQ(segment_file_name(UINT64_MAX), "18446744073709551615.wav");
}

TEST_F(StorageTest, CreateWritesAPrivateDirAndTheFirstManifestByteForByte)
{
    auto storage = RecordingStorage::create_in(root(), "r1", 123);
    ASSERT_TRUE(storage) << storage.error();
    auto dir = root() / "r1";
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "manifest.json"), 0600u);
    // The whole text is compared, so key order, the lack of blanks and the lack of a final newline
    // are all fixed here. The three loss fields are written even while they hold their defaults.
    EXPECT_EQ(slurp(dir / "manifest.json"),
        R"({"recording_id":"r1","status":"recording","created_at_ms":123,"segment_count":0,"lost_segment_count":0,"lost_buffer_count":0,"loss_reported":false})");
    EXPECT_EQ(names_in(dir), std::vector<std::string> { "manifest.json" }) << "no temporary file left";
}

TEST_F(StorageTest, CreateRefusesAnIdThatAlreadyHoldsARecording)
{
    ASSERT_TRUE(RecordingStorage::create(app, "taken"));
    EXPECT_EQ(RecordingStorage::create(app, "taken").error(), "A recording with this id already exists.");

    // Segments without a manifest are someone's audio too.
    auto orphan = root() / "segments-only";
    // The folder is made by hand with one segment and no manifest, so the refusal must come from
    // looking at the segment files, not just from a manifest being present.
    fs::create_directories(orphan);
    put(orphan / "000003.wav", "x");
    EXPECT_EQ(RecordingStorage::create(app, "segments-only").error(), "A recording with this id already exists.");

    // Only a delivery context (attached before capture started): usable.
    ASSERT_TRUE(write_delivery_context(root() / "attached", { "s", "c" }));
    // The folder already exists here, so create must accept an existing folder and leave its
    // delivery.json in place beside the new manifest.
    auto attached = RecordingStorage::create(app, "attached");
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ(names_in(root() / "attached"), (std::vector<std::string> { "delivery.json", "manifest.json" }));
    EXPECT_EQ(RecordingStorage::create(app, "bad id").error(), "Invalid recording id: forbidden characters.");
}

TEST_F(StorageTest, WriteSegmentRaisesTheCountAndRewritesTheManifest)
{
    auto storage = RecordingStorage::create_in(root(), "r1", 5);
    ASSERT_TRUE(storage);
    std::vector<std::uint8_t> bytes = { 1, 2, 3 };
    // Written out of order on purpose: index 2 raises the count to max(0, 2 + 1) = 3, then index 0
    // leaves it at max(3, 0 + 1) = 3. The count is thus one past the highest index and not a
    // number of files: there is no 000001.wav here.
    ASSERT_TRUE(storage->write_segment(2, bytes));
    ASSERT_TRUE(storage->write_segment(0, bytes));
    EXPECT_EQ(storage->segment_count(), 3u) << "max(count, index + 1)";
    auto manifest = read_manifest(storage->dir());
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->segment_count, 3u);
    EXPECT_EQ((*manifest)->status, RecordingStatus::Recording);
    EXPECT_EQ(mode_of(storage->dir() / "000002.wav"), 0600u);

    storage->set_lost_segment_count(4);
    storage->set_lost_buffer_count(7);
    ASSERT_TRUE(storage->write_manifest(RecordingStatus::Stopped));
    EXPECT_EQ(slurp(storage->dir() / "manifest.json"),
        R"({"recording_id":"r1","status":"stopped","created_at_ms":5,"segment_count":3,"lost_segment_count":4,"lost_buffer_count":7,"loss_reported":false})");

    // The segment lands but the manifest cannot: the count stays raised for the next write.
    fs::remove(storage->dir() / "manifest.json");
    // A file cannot be renamed over a directory, so the manifest write fails at its last step,
    // when 000009.wav is already on disk. The file put inside also keeps the directory from being
    // removed as an empty one.
    fs::create_directory(storage->dir() / "manifest.json");
    put(storage->dir() / "manifest.json" / "keep", "x");
    auto failed = storage->write_segment(9, bytes);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to rename file: ")) << failed.error();
    // max(3, 9 + 1) = 10 although the call reported a failure. A caller must not read the error as
    // "segment not stored".
    EXPECT_EQ(storage->segment_count(), 10u);
    EXPECT_TRUE(fs::exists(storage->dir() / "000009.wav"));
}

// Each row replaces manifest.json in one folder and reads it back. Reading has three outcomes that
// callers must tell apart: a manifest, none, and an error.
TEST_F(StorageTest, ManifestReadingIsStrict)
{
    auto dir = root() / "m";
    fs::create_directories(dir);
    struct Case {
        char const* name;
        std::string text;
        std::optional<RecordingManifest> manifest; // nullopt: parse error
        char const* error_part = "";
    };
    // What the four required keys alone must produce: both loss counts fall back to 0 and the
    // reported flag to false.
    RecordingManifest minimal { "m", RecordingStatus::Stopped, 9, 2, 0, 0, false };
    // The number rows fix the u64 range: 18446744073709551615 is read exactly, one more is
    // refused, and so are -1 and 5.0, although 5.0 is a whole number. An optional key may be left
    // out, but if present it needs the right type: null does not count as absent. A repeated key
    // fails even when both of its values would be valid.
    Case const cases[] = {
        { "four required keys", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":2})", minimal },
        { "every key, blanks around", " \n{\"recording_id\":\"m\",\"status\":\"blocked\",\"created_at_ms\":18446744073709551615,\"segment_count\":1,\"lost_segment_count\":3,\"lost_buffer_count\":4,\"loss_reported\":true}\n ",
            RecordingManifest { "m", RecordingStatus::Blocked, UINT64_MAX, 1, 3, 4, true } },
        { "unknown keys ignored", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":2,"extra":[1,{"a":2}]})", minimal },
        { "missing segment_count", R"({"recording_id":"m","status":"stopped","created_at_ms":9})", std::nullopt, "missing field `segment_count`" },
        { "duplicate key", R"({"recording_id":"m","status":"recording","status":"stopped","created_at_ms":9,"segment_count":2})", std::nullopt, "duplicate field `status`" },
        { "trailing text", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":2} x)", std::nullopt, "parse error" },
        { "torn write", R"({"recording_id":"m","status":"stop)", std::nullopt, "parse error" },
        { "empty file", "", std::nullopt, "parse error" },
        { "float for u64", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":5.0})", std::nullopt, "segment_count" },
        { "negative", R"({"recording_id":"m","status":"stopped","created_at_ms":-1,"segment_count":2})", std::nullopt, "created_at_ms" },
        { "beyond u64", R"({"recording_id":"m","status":"stopped","created_at_ms":18446744073709551616,"segment_count":2})", std::nullopt, "created_at_ms" },
        { "string for count", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":"2"})", std::nullopt, "segment_count" },
        { "null optional", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":2,"lost_buffer_count":null})", std::nullopt, "lost_buffer_count" },
        { "number for bool", R"({"recording_id":"m","status":"stopped","created_at_ms":9,"segment_count":2,"loss_reported":1})", std::nullopt, "loss_reported" },
        { "unknown status", R"({"recording_id":"m","status":"paused","created_at_ms":9,"segment_count":2})", std::nullopt, "unknown variant `paused`" },
        { "status case", R"({"recording_id":"m","status":"Stopped","created_at_ms":9,"segment_count":2})", std::nullopt, "unknown variant `Stopped`" },
        { "not an object", R"(["m"])", std::nullopt, "expected a map" },
    };
    for (auto const& c : cases) {
        put(dir / "manifest.json", c.text);
        auto read = read_manifest(dir);
        if (c.manifest) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            ASSERT_TRUE(*read) << c.name;
            EXPECT_EQ(**read, *c.manifest) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_TRUE(read.error().starts_with("Failed to parse manifest: ")) << c.name << ": " << read.error();
            // Matched as a substring, so the parser may word the rest freely as long as the
            // message names the key or the kind of fault.
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.name << ": " << read.error();
        }
    }
    fs::remove(dir / "manifest.json");
    auto missing = read_manifest(dir);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing) << "a missing manifest is none, not an error";
    auto no_dir = read_manifest(root() / "nothing-here");
    ASSERT_TRUE(no_dir);
    EXPECT_FALSE(*no_dir);

    // A directory under the manifest's name exists but cannot be read as a file. That has to be an
    // error and not none, or a damaged recording would look like one without a manifest.
    fs::create_directory(dir / "manifest.json");
    auto unreadable = read_manifest(dir);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Failed to read manifest: ")) << unreadable.error();
}

TEST_F(StorageTest, DeliveryContextRoundTripAndStrictReading)
{
    auto dir = root() / "fresh";
    // The folder does not exist yet, and the quotes in the client id must be escaped on writing
    // and restored on reading.
    ASSERT_TRUE(write_delivery_context(dir, { "sess-1", "client \"A\"" }));
    EXPECT_EQ(mode_of(dir), 0700u) << "created private when missing";
    EXPECT_EQ(mode_of(dir / "delivery.json"), 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string> { "delivery.json" });
    EXPECT_EQ(slurp(dir / "delivery.json"), R"({"session_uuid":"sess-1","client_instance_id":"client \"A\""})");
    auto read = read_delivery_context(dir);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, (DeliveryContext { "sess-1", "client \"A\"" }));

    struct Case {
        char const* text;
        char const* error_part;
    };
    // The duplicate row repeats a key after both required ones are present, so an otherwise
    // complete object is still refused. The last row is a valid object followed by a second one:
    // text after the first object is an error.
    for (auto c : { Case { R"({"session_uuid":"s"})", "missing field `client_instance_id`" },
             Case { R"({"session_uuid":"s","client_instance_id":"c","session_uuid":"t"})", "duplicate field `session_uuid`" },
             Case { R"({"session_uuid":1,"client_instance_id":"c"})", "session_uuid" }, Case { R"({"session_uuid":"s","client_instance_id":"c"}{})", "parse error" } }) {
        put(dir / "delivery.json", c.text);
        auto bad = read_delivery_context(dir);
        ASSERT_FALSE(bad) << c.text;
        EXPECT_TRUE(bad.error().starts_with("Failed to parse delivery context: ")) << bad.error();
        EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << bad.error();
    }
    put(dir / "delivery.json", R"({"client_instance_id":"c","session_uuid":"s","more":true})");
    EXPECT_EQ(**read_delivery_context(dir), (DeliveryContext { "s", "c" })) << "any key order on reading";

    auto none = read_delivery_context(root() / "nothing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The byte 0xFF cannot occur in UTF-8, so the text cannot become JSON. Serializing fails
    // before the stored file is replaced, which is why the context put there earlier, s and c, can
    // still be read.
    auto invalid = write_delivery_context(dir, { "bad \xFF utf-8", "c" });
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("Failed to serialize delivery context: ")) << invalid.error();
    EXPECT_EQ(**read_delivery_context(dir), (DeliveryContext { "s", "c" })) << "the old file is untouched";
}

// A name counts only if it is exactly what the store would write for its index. "12.wav" holds a
// number, but index 12 is written as "000012.wav", so it is left out. Without this rule two files
// could claim the same index.
TEST_F(StorageTest, ListingKeepsOnlyCanonicalSegmentNames)
{
    auto dir = root() / "list";
    fs::create_directories(dir);
    put(dir / "000000.wav", std::string(10, 'a'));
    put(dir / "000001.wav.partial", "b");
    put(dir / "000001.wav.123-4.partial", "b");
    put(dir / "12.wav", "c");
    put(dir / "0000ab.wav", "d");
    put(dir / "1234567.wav", std::string(44, 'e'));
    put(dir / "notes.txt", "f");
    put(dir / "0000001.wav", "g");              // index 1 in a name we never write
    put(dir / "99999999999999999999.wav", "h"); // does not fit a u64
    put(dir / "000002.WAV", "i");
    put(dir / "\xFF\xFE.wav", "j");
    // Only the index of this entry is checked below, as the size reported for a directory depends
    // on the file system.
    fs::create_directory(dir / "000005.wav"); // the type is not checked
    auto files = list_segment_files_in_dir(dir);
    ASSERT_TRUE(files) << files.error();
    // Three of the planted entries remain, in index order: 0, 5 and 1234567. The size must be an
    // ASSERT because the next lines index into the list.
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0], (SegmentFile { 0, 10 }));
    EXPECT_EQ((*files)[1].segment_index, 5u);
    EXPECT_EQ((*files)[2], (SegmentFile { 1'234'567, 44 }));

    auto missing = list_segment_files_in_dir(root() / "absent");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    // A missing folder lists as empty, but a plain file in the folder's place is an error, so a
    // wrong path is not taken for a recording without segments.
    put(root() / "plain-file", "x");
    auto not_dir = list_segment_files_in_dir(root() / "plain-file");
    ASSERT_FALSE(not_dir);
    EXPECT_TRUE(not_dir.error().starts_with("Failed to read recording dir: ")) << not_dir.error();
}

TEST_F(StorageTest, ReadDeleteAndRemoveSegments)
{
    auto dir = root() / "seg";
    fs::create_directories(dir);
    put(dir / "000000.wav", "zero");
    put(dir / "000007.wav", "seven");
    // A leftover temporary file for segment 7. It must survive the deletion of segment 7 and of
    // all segments, as its name is not a segment name.
    put(dir / "000007.wav.1-1.partial", "tmp");

    auto seven = read_segment_file_in_dir(dir, 7);
    ASSERT_TRUE(seven);
    EXPECT_EQ(std::string(seven->begin(), seven->end()), "seven");
    EXPECT_EQ(read_segment_file_in_dir(dir, 3).error(), "Failed to read segment 3: No such file or directory (os error 2)");

    EXPECT_TRUE(delete_segment_file_in_dir(dir, 3)) << "missing is success";
    EXPECT_TRUE(delete_segment_file_in_dir(dir, 7));
    EXPECT_FALSE(fs::exists(dir / "000007.wav"));

    put(dir / "000008.wav", "eight");
    auto deleted = delete_all_segment_files(dir);
    ASSERT_TRUE(deleted);
    // Counts the files really removed: 000000.wav and 000008.wav. Segment 7 was already deleted
    // above.
    EXPECT_EQ(*deleted, 2u);
    EXPECT_EQ(names_in(dir), std::vector<std::string> { "000007.wav.1-1.partial" });

    // A filled directory under a segment name is listed like a segment but cannot be deleted like
    // a file, which forces the error path. The recursive removal of the folder further down still
    // clears it.
    fs::create_directory(dir / "000009.wav");
    put(dir / "000009.wav" / "inside", "x");
    auto stuck = delete_all_segment_files(dir);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(stuck.error().starts_with("Failed to delete segment 9: ")) << stuck.error();

    EXPECT_TRUE(remove_recording_dir(dir));
    EXPECT_FALSE(fs::exists(dir)) << "stale temporary files go with their directory";
    EXPECT_TRUE(remove_recording_dir(dir)) << "missing is success";
}

TEST_F(StorageTest, RecordingIdsInRoot)
{
    auto r = root();
    // Byte values decide the expected order: '9' is 0x39, 'B' 0x42, '_' 0x5F, 'a' 0x61 and 'b'
    // 0x62, so upper case comes before lower case whatever the locale.
    for (auto name : { "b", "a", "B", "_x", "9-z" })
        fs::create_directories(r / name);
    // Folders whose names are not valid ids are skipped without an error, so one stray folder
    // cannot hide the real recordings.
    fs::create_directories(r / "bad.id");
    fs::create_directories(r / "with space");
    put(r / "file-not-dir", "x");
    fs::create_directory_symlink(r / "a", r / "link-to-a");
    auto ids = list_recording_ids_in_root(r);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::string> { "9-z", "B", "_x", "a", "b" })) << "bytewise order, links not followed";

    auto missing = list_recording_ids_in_root(r / "absent");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    auto not_dir = list_recording_ids_in_root(r / "file-not-dir");
    ASSERT_FALSE(not_dir);
    EXPECT_TRUE(not_dir.error().starts_with("Failed to read storage root: ")) << not_dir.error();
}

TEST_F(StorageTest, NothingIsReadOrWrittenThroughALink)
{
    // Somewhere outside the app data folder, with content worth stealing or spoiling.
    fs::path const outside = root().parent_path().parent_path().parent_path() / "outside";
    // The root is the app data dir plus two levels, so three parents up is the folder that holds
    // the app data dir. Mode 0755 is set because it differs from the store's own 0700: a
    // permission change that followed the link would show.
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    // A real WAV file here and well-formed JSON below, so nothing can be refused for its content:
    // each refusal must come from the link check.
    auto const foreign_wav = recording_shared::wav_file_bytes(std::vector<std::uint8_t>(64, 7));
    put(outside / "secret.wav", std::string(foreign_wav.begin(), foreign_wav.end()));
    put(outside / "manifest.json", R"({"recording_id":"x","status":"stopped","created_at_ms":1,"segment_count":1})");
    put(outside / "delivery.json", R"({"session_uuid":"s","client_instance_id":"c"})");
    auto const before = names_in(outside);

    // A recording folder that is a link to the outside folder.
    fs::create_directories(root());
    fs::create_directory_symlink(outside, root() / "linked");
    auto const linked = root() / "linked";
    EXPECT_EQ(list_recording_ids_in_root(root()).value(), std::vector<std::string> {});
    EXPECT_EQ(read_manifest(linked).error(), "Failed to read manifest: the folder is a symbolic link");
    EXPECT_EQ(read_delivery_context(linked).error(), "Failed to read delivery context: the folder is a symbolic link");
    EXPECT_EQ(list_segment_files_in_dir(linked).error(), "Failed to read recording dir: the folder is a symbolic link");
    EXPECT_EQ(read_segment_file_in_dir(linked, 0).error(), "Failed to read segment 0: the folder is a symbolic link");
    EXPECT_EQ(delete_segment_file_in_dir(linked, 0).error(), "Failed to delete segment 0: the folder is a symbolic link");
    // The texts show which step refuses. Writing a delivery context stops when it restricts the
    // folder's mode, and writing a manifest stops when it creates its temporary file, so in both
    // cases nothing has been changed yet.
    EXPECT_EQ(write_delivery_context(linked, { "s2", "c2" }).error(), "Failed to restrict directory permissions: the folder is a symbolic link");
    EXPECT_EQ(write_manifest_file(linked, { "x", RecordingStatus::Blocked, 1, 1, 0, 0, false }).error(),
        "Failed to create temp file: the folder is a symbolic link");
    EXPECT_FALSE(mark_recording_blocked(linked));
    EXPECT_FALSE(RecordingStorage::create_in(root(), "linked", 5));
    EXPECT_EQ(mode_of(outside), 0755u) << "the target's mode is not changed";
    EXPECT_TRUE(remove_recording_dir(linked));
    // symlink_status looks at the link itself. A plain exists on the path would follow a remaining
    // link to the outside folder and so say nothing about the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked))) << "removing the recording removes the link only";

    // Links inside a real recording folder, in place of each of its files.
    auto dir = root() / "r1";
    fs::create_directories(dir);
    fs::create_symlink(outside / "secret.wav", dir / "000001.wav");
    fs::create_symlink(outside / "manifest.json", dir / "manifest.json");
    fs::create_symlink(outside / "delivery.json", dir / "delivery.json");
    // Listing does not refuse a linked segment; it reports the entry without following it. The
    // refusal comes when the segment is read, where the error is also flagged undeliverable.
    auto listed = list_segment_files_in_dir(dir);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].byte_size, fs::read_symlink(dir / "000001.wav").string().size()) << "the link's own size, not the target's";
    auto read = read_segment_for_delivery(dir, 1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Failed to read segment 1: the file is a symbolic link");
    EXPECT_TRUE(read.error().undeliverable);
    EXPECT_EQ(read_manifest(dir).error(), "Failed to read manifest: the file is a symbolic link");
    EXPECT_EQ(read_delivery_context(dir).error(), "Failed to read delivery context: the file is a symbolic link");
    // Writing replaces the link itself; the target keeps its bytes.
    ASSERT_TRUE(write_manifest_file(dir, { "r1", RecordingStatus::Stopped, 1, 2, 0, 0, false }));
    ASSERT_TRUE(write_delivery_context(dir, { "s3", "c3" }));
    // Holds because the store renames a finished temporary file into place, and rename replaces a
    // link instead of following it. Opening the path for writing would have spoiled the outside
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "manifest.json")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "delivery.json")));
    EXPECT_TRUE(delete_segment_file_in_dir(dir, 1));
    // Names alone would miss an overwrite, so the next two lines also compare the bytes of the
    // files the links pointed to.
    EXPECT_EQ(names_in(outside), before);
    EXPECT_EQ(slurp(outside / "delivery.json"), R"({"session_uuid":"s","client_instance_id":"c"})");
    EXPECT_EQ(slurp(outside / "secret.wav"), std::string(foreign_wav.begin(), foreign_wav.end()));

    // A folder of another user is not ours to write into (only root can plant one).
    if (::geteuid() == 0) {
        // Root is needed to give the folder away, and it also sharpens the test: permissions would
        // not stop root from writing there, so the refusal must come from comparing the owner.
        auto theirs = root() / "theirs";
        fs::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(write_delivery_context(theirs, { "s", "c" }).error(), "Failed to restrict directory permissions: the folder belongs to another user");
        EXPECT_EQ(names_in(theirs), std::vector<std::string> {});
    }
}

TEST_F(StorageTest, FilesLargerThanTheStoreWritesAreRefusedUnread)
{
    auto dir = root() / "big";
    fs::create_directories(dir);
    // Sparse files: the sizes cost no room and a read of them would take seconds.
    std::ofstream(dir / "000000.wav").flush();
    // 1 << 30 is the 1073741824 of the message. resize_file needs an existing file, so the line
    // before creates an empty one; it is closed at the end of that statement.
    fs::resize_file(dir / "000000.wav", 1ull << 30);
    std::ofstream(dir / "manifest.json").flush();
    fs::resize_file(dir / "manifest.json", 1ull << 30);
    auto segment = read_segment_for_delivery(dir, 0);
    ASSERT_FALSE(segment);
    EXPECT_EQ(segment.error().message, "Failed to read segment 0: the file holds 1073741824 bytes, more than the 320044 it can have");
    EXPECT_TRUE(segment.error().undeliverable);
    EXPECT_EQ(read_manifest(dir).error(), "Failed to read manifest: the file holds 1073741824 bytes, more than the 65536 it can have");
    // The largest segment the writer makes still reads.
    fs::resize_file(dir / "000000.wav", recording_shared::kWavHeaderBytes + recording_shared::kSegmentBytes);
    // The limit itself is allowed: 320,000 bytes of samples plus the 44-byte header make the
    // 320044 of the message above. The file holds just zeros, so this read returns bytes without
    // checking that they form a WAV file.
    EXPECT_TRUE(read_segment_file_in_dir(dir, 0));
    // And a manifest nested a million deep is refused as text.
    put(dir / "manifest.json", std::string(1'000'000, '[') + std::string(1'000'000, ']'));
    EXPECT_EQ(read_manifest(dir).error(), "Failed to read manifest: the file holds 2000000 bytes, more than the 65536 it can have");
    // 60,000 bytes stay below the 65536 limit, so this text does reach the parser and meets its
    // depth limit. Bytes 0 to 127 open 128 levels, and the bracket at byte 128 would open one
    // more.
    put(dir / "manifest.json", std::string(30'000, '[') + std::string(30'000, ']'));
    EXPECT_EQ(read_manifest(dir).error(), "Failed to parse manifest: nesting deeper than 128 levels at byte 128");
}

TEST_F(StorageTest, ManifestUpdatesChangeOneFieldAndNeedAManifest)
{
    auto storage = RecordingStorage::create_in(root(), "u", 77);
    ASSERT_TRUE(storage);
    auto dir = storage->dir();
    std::vector<std::uint8_t> bytes = { 0, 0 };
    ASSERT_TRUE(storage->write_segment(0, bytes));
    storage->set_lost_segment_count(1);
    ASSERT_TRUE(storage->write_manifest(RecordingStatus::Stopped));

    // These functions take the folder and not the handle, so each has to read the manifest, change
    // its field and write the rest back. The text compared below shows that the creation time and
    // segment counts survive four such calls.
    ASSERT_TRUE(mark_capture_loss_reported(dir));
    ASSERT_TRUE(add_lost_buffer_count(dir, 5));
    ASSERT_TRUE(add_lost_buffer_count(dir, 0));
    ASSERT_TRUE(mark_recording_blocked(dir));
    EXPECT_EQ(slurp(dir / "manifest.json"),
        R"({"recording_id":"u","status":"blocked","created_at_ms":77,"segment_count":1,"lost_segment_count":1,"lost_buffer_count":5,"loss_reported":true})");
    ASSERT_TRUE(mark_recording_cancelled(dir));
    EXPECT_EQ((*read_manifest(dir))->status, RecordingStatus::Cancelled);

    // 5 + (UINT64_MAX - 6) is UINT64_MAX - 1, which still fits. Adding 3 more would wrap round to
    // 1, so the sum has to stop at UINT64_MAX.
    ASSERT_TRUE(add_lost_buffer_count(dir, UINT64_MAX - 6));
    ASSERT_TRUE(add_lost_buffer_count(dir, 3));
    EXPECT_EQ((*read_manifest(dir))->lost_buffer_count, UINT64_MAX) << "saturates";
    EXPECT_EQ(names_in(dir), (std::vector<std::string> { "000000.wav", "manifest.json" }));

    auto empty = root() / "no-manifest";
    fs::create_directories(empty);
    EXPECT_EQ(mark_recording_cancelled(empty).error(), "Cannot cancel recording: manifest is missing.");
    EXPECT_EQ(mark_recording_blocked(empty).error(), "Cannot block recording: manifest is missing.");
    EXPECT_EQ(mark_capture_loss_reported(empty).error(), "Cannot mark capture loss reported: manifest is missing.");
    EXPECT_EQ(add_lost_buffer_count(empty, 1).error(), "Cannot add lost buffers: manifest is missing.");
    // Adding 0 succeeds before any manifest is looked for, even when the folder itself is absent,
    // and creates nothing. A caller can pass its count on without testing for 0 first.
    EXPECT_TRUE(add_lost_buffer_count(empty, 0)) << "0 does not need a manifest";
    EXPECT_TRUE(add_lost_buffer_count(root() / "absent", 0));
    EXPECT_TRUE(names_in(empty).empty());

    // A manifest that cannot be parsed must not be replaced by a fresh one, as its other fields
    // would be lost.
    put(empty / "manifest.json", "{torn");
    auto torn = mark_recording_blocked(empty);
    ASSERT_FALSE(torn);
    EXPECT_TRUE(torn.error().starts_with("Failed to parse manifest: ")) << torn.error();
    EXPECT_EQ(slurp(empty / "manifest.json"), "{torn") << "a failed update leaves the file as it was";
}

TEST_F(StorageTest, StoredSegmentsAreValidWavFiles)
{
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        NUVRA_SKIP_ONLY_IF_ALLOWED("sox", "sox is not installed");
    auto processor = recording_shared::NativePcmProcessor::create(48000);
    ASSERT_TRUE(processor);
    std::vector<float> tone(48000 * 12);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * i / 48000.0));
    // push_frames hands back the segments that became full and flush the shorter rest, so flush
    // must come last and both lists are needed for the whole tone.
    auto segments = processor->push_frames(tone);
    ASSERT_TRUE(segments);
    auto rest = processor->flush();
    ASSERT_TRUE(rest);
    segments->insert(segments->end(), rest->begin(), rest->end());
    // 576,000 input frames become 191,147 + 854 = 192,001 samples at 16 kHz, one more than 12 s
    // exactly, because both parts round up. The first segment takes 160,000 of them and the second
    // the other 32,001.
    ASSERT_EQ(segments->size(), 2u);

    auto storage = RecordingStorage::create_in(root(), "sox", 1);
    ASSERT_TRUE(storage);
    for (auto const& s : *segments)
        ASSERT_TRUE(storage->write_segment(s.segment_index, recording_shared::wav_file_bytes(s.bytes)));
    struct Expect {
        char const* file;
        char const* duration;
    };
    // 12 s at 48 kHz: ceil(573,440 / 3) from 140 chunks plus ceil(2,560 / 3) from the flush.
    for (auto e : { Expect { "000000.wav", "00:00:10.00 = 160000 samples" }, Expect { "000001.wav", "00:00:02.00 = 32001 samples" } }) {
        // The error stream is joined to the output, so a complaint from sox ends up in the text
        // that the failed checks print.
        std::string cmd = "sox --i '" + (storage->dir() / e.file).string() + "' 2>&1";
        std::FILE* pipe = ::popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[256];
        // Reads to the end before pclose, so sox can finish writing and the status checked next is
        // its own exit status. Lines longer than the buffer arrive in pieces and are joined again
        // by the appends.
        while (std::fgets(buf, sizeof buf, pipe))
            out += buf;
        EXPECT_EQ(::pclose(pipe), 0) << out;
        EXPECT_NE(out.find("Channels       : 1"), std::string::npos) << out;
        EXPECT_NE(out.find("Sample Rate    : 16000"), std::string::npos) << out;
        EXPECT_NE(out.find("Precision      : 16-bit"), std::string::npos) << out;
        EXPECT_NE(out.find("Sample Encoding: 16-bit Signed Integer PCM"), std::string::npos) << out;
        EXPECT_NE(out.find(e.duration), std::string::npos) << out;
    }
}

}
}

namespace nuvra::audio_v3::recording {
namespace {

// The writer's handle, the recorder's lost-buffer count and the delivery pass's marks all
// change one manifest at the same time: every change is a read-modify-write under the
// recording's lock, so none is lost.
TEST(ManifestOwner, ConcurrentChangesOfOneManifestAreAllKept)
{
    nuvra::testing::TempDir temp { "nuvra-manifest-owner" };
    auto const root = temp.path() / "v3";
    auto storage = RecordingStorage::create_in(root, "rec", 1'000);
    ASSERT_TRUE(storage) << storage.error();
    auto const dir = root / "rec";
    constexpr int kSegments = 40;
    constexpr int kAdds = 200;
    std::vector<std::uint8_t> const segment = recording_shared::wav_file_bytes(std::vector<std::uint8_t>(64, 1));

    // While the threads run, the handle is used by this one alone; the other two reach the
    // manifest through the folder. The handle is thus not shared, just the file. EXPECT is used in
    // the threads because an ASSERT would merely leave the lambda, not the test.
    std::thread writer([&] {
        for (int i = 0; i < kSegments; ++i)
            EXPECT_TRUE(storage->write_segment(static_cast<std::uint64_t>(i), segment));
        storage->set_lost_segment_count(3);
        EXPECT_TRUE(storage->write_manifest(RecordingStatus::Stopped));
    });
    // If two updates read the same count n without the lock, both would write n + 1 and one add
    // would vanish. The total can be 200 only if each add saw the result of the one before.
    std::thread adder([&] {
        for (int i = 0; i < kAdds; ++i)
            EXPECT_TRUE(add_lost_buffer_count(dir, 1));
    });
    // Setting the flag again changes nothing by itself, but each call writes the whole manifest
    // back. A stale copy would undo a segment count or an add made in between.
    std::thread marker([&] {
        for (int i = 0; i < kAdds; ++i)
            EXPECT_TRUE(mark_capture_loss_reported(dir));
    });
    // All three must be joined before the manifest is read, as it is final only then. A
    // std::thread destroyed while still joinable would end the process.
    writer.join();
    adder.join();
    marker.join();

    auto manifest = read_manifest(dir);
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((*manifest)->status, RecordingStatus::Stopped);
    EXPECT_EQ((*manifest)->segment_count, static_cast<std::uint64_t>(kSegments));
    EXPECT_EQ((*manifest)->lost_segment_count, 3u);
    // The handle's own lost-buffer count was not set in this test, so the expected total is the
    // adder's 200 alone.
    EXPECT_EQ((*manifest)->lost_buffer_count, static_cast<std::uint64_t>(kAdds));
    EXPECT_TRUE((*manifest)->loss_reported);
}

// What others wrote survives the writer's next write: a blocked or cancelled status, the
// reported flag and added losses; a "cancelled" final write still wins.
TEST(ManifestOwner, TheWritersWritesKeepWhatOthersChanged)
{
    nuvra::testing::TempDir temp { "nuvra-manifest-owner" };
    auto const root = temp.path() / "v3";
    auto storage = RecordingStorage::create_in(root, "rec", 1'000);
    ASSERT_TRUE(storage);
    auto const dir = root / "rec";
    std::vector<std::uint8_t> const segment = recording_shared::wav_file_bytes(std::vector<std::uint8_t>(64, 1));
    ASSERT_TRUE(storage->write_segment(0, segment));
    ASSERT_TRUE(mark_recording_blocked(dir));
    ASSERT_TRUE(add_lost_buffer_count(dir, 5));
    ASSERT_TRUE(mark_capture_loss_reported(dir));
    // The handle was created before the three changes above and did not make them. This write must
    // merge its segment count into the manifest on disk, not write out what the handle remembers.
    ASSERT_TRUE(storage->write_segment(1, segment));
    // The handle's own losses are added to those already recorded: 5 + 2 = 7. The Stopped status
    // that goes with them does not replace the blocked one.
    storage->set_lost_buffer_count(2);
    ASSERT_TRUE(storage->write_manifest(RecordingStatus::Stopped));
    EXPECT_EQ(recording_shared::test_files::slurp(dir / "manifest.json"),
        R"({"recording_id":"rec","status":"blocked","created_at_ms":1000,"segment_count":2,"lost_segment_count":0,"lost_buffer_count":7,"loss_reported":true})");
    // Cancelled does replace blocked. The handle still holds its 2 lost buffers at this second
    // write; adding them again would give 9 in place of 7.
    ASSERT_TRUE(storage->write_manifest(RecordingStatus::Cancelled));
    EXPECT_EQ(read_manifest(dir).value()->status, RecordingStatus::Cancelled);
    EXPECT_EQ(read_manifest(dir).value()->lost_buffer_count, 7u) << "counts are added once";
}

}
}
