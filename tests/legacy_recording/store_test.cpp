// The legacy path's store: identifier rules and their order, byte-exact files, strict
// reading, the six markers field by field, listings over damaged folders, and that writes
// replace files without ever leaving none.

#include "recording_shared/segmenter.hpp"
#include "recording_shared/store_file_system.hpp"
#include "legacy_recording/store.hpp"
#include "support/hashing.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace nuvra::legacy_recording::store {
namespace {

namespace shared = recording_shared;

// The recording and session ids differ, so a file or record that swaps the two fields fails a
// comparison.
constexpr char const* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char const* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Reads in binary so the byte-exact comparisons see what is on disk. A file that can't be opened
// reads as an empty string, not as an error.
std::string read_text(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes past the store, to plant damaged, orphaned or foreign files. Parent folders are made as
// needed and earlier content is replaced; the stream is closed by the end of the statement, so the
// store sees the whole text at once.
void write_text(fs::path const& p, std::string_view text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a link would report itself and not its target. When the call fails the struct
// stays zeroed and the result is 0, which matches none of the modes expected here.
unsigned mode_of(fs::path const& p)
{
    struct stat st { };
    ::lstat(p.c_str(), &st);
    // The mask drops the file type bits, so folders and files compare against plain values such as
    // 0700 and 0600.
    return st.st_mode & 0777;
}

// Builds a segment that passes validate_segment: id, size and checksum all come from the
// arguments. The creation time is fixed, so two calls with the same arguments compare equal, which
// lets a test check a listed segment against a fresh one.
StoredAudioSegment segment_of(std::string uuid, std::uint64_t index, std::vector<std::uint8_t> bytes)
{
    StoredAudioSegment s;
    s.metadata.id = segment_id(uuid, index);
    s.metadata.session_uuid = kSession;
    s.metadata.recording_uuid = uuid;
    s.metadata.segment_index = index;
    s.metadata.byte_size = bytes.size();
    // Integer division: the two-byte segments used below get a duration of 0, which is what the
    // byte-exact metadata text expects.
    s.metadata.duration_ms = bytes.size() / 32;
    s.metadata.checksum_sha256 = support::sha256_hex(bytes);
    s.metadata.created_at = "2025-03-01T09:00:00.123Z";
    // Moved last, because the size, duration and checksum above still read the bytes.
    s.bytes = std::move(bytes);
    return s;
}

// Every optional member is set and no two timestamps are equal, so a marker that copies the wrong
// field shows up. The initializer is positional: it has to follow the member order of
// StoredRecording.
StoredRecording full_record()
{
    return StoredRecording { kUuid, kSession, kUuid, "owner-1", "failed", "2025-03-01T09:00:00Z", "2025-03-01T09:01:00Z",
        "2025-03-01T09:00:30Z", "boom", "2025-03-01T09:02:00Z", "2025-03-01T09:02:01Z", 3, "2025-03-01T09:03:00Z" };
}

// The owner differs from the one in full_record(), so the marker tests can tell an owner taken
// from the identity from one left over in the stored record.
NativeRecordingStorageIdentity identity() { return { kSession, kUuid, "owner-2" }; }

// Each test gets its own FakeApp. root() and dir() only work out paths; the tests that check that
// nothing was created rely on that.
struct StoreTest : ::testing::Test {
    testing::FakeApp app;
    fs::path root() { return *storage_root(app); }
    fs::path dir() { return root() / "recordings" / kUuid; }
};

// The order shows where an id breaks more than one rule: "abcdef" is reported as lacking an index,
// while one character more, "abcdefg", is reported as an invalid uuid.
TEST(SegmentIds, ParseChecksRunInOrder)
{
    struct Case {
        char const* id;
        std::optional<std::string> error;
        std::string uuid = {};
        std::uint64_t index = 0;
    };
    // The index must be exactly six digits. "+00001", "00001x" and " 00001" are six characters
    // long, so a length check alone would let them through; 00001 and 0000001 fail on length.
    Case const cases[] = {
        { "abcdef", std::string(kSegmentIdMissingIndex) },
        { "abcdefg", std::string(kRecordingUuidInvalid) },
        { ":000001", std::string(kRecordingUuidInvalid) },
        { "ab/c:000001", std::string(kRecordingUuidInvalid) },
        { "ab::000001", std::string(kSegmentIdTooManyParts) },
        { "ab:000001:2", std::string(kSegmentIdTooManyParts) },
        { "ab:00001", std::string(kSegmentIdIndexInvalid) },
        { "ab:0000001", std::string(kSegmentIdIndexInvalid) },
        { "ab:+00001", std::string(kSegmentIdIndexInvalid) },
        { "ab:00001x", std::string(kSegmentIdIndexInvalid) },
        { "ab: 00001", std::string(kSegmentIdIndexInvalid) },
        { "ab:1000000", std::string(kSegmentIdIndexInvalid) },
        { "AbC-d:000042", std::nullopt, "AbC-d", 42 },
        { "ab:999999", std::nullopt, "ab", 999999 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto parsed = parse_segment_id(c.id);
        if (c.error) {
            // Stops here when an id is wrongly accepted, since the next line reads the error.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), *c.error);
        } else {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->first, c.uuid);
            EXPECT_EQ(parsed->second, c.index);
        }
    }
}

// The checksum is checked for form only, 64 hex digits in either case. Whether it matches the
// bytes is not part of this validation, as the third case shows.
TEST(SegmentIds, ValidationOrderIdThenMatchThenSizeThenChecksum)
{
    auto base = segment_of("abc", 1, { 1, 2, 3 });
    struct Case {
        char const* why;
        std::function<void(StoredAudioSegment&)> change;
        std::optional<std::string_view> error;
    };
    // Several cases break more than one rule to prove which error comes first. In "size" the bytes
    // grow from 3 to 4 while byte_size stays 3 and the checksum is bad too, yet the size error is
    // the answer.
    Case const cases[] = {
        { "valid", [](auto&) {}, std::nullopt },
        { "upper-case checksum accepted", [](auto& s) { for (auto& c : s.metadata.checksum_sha256) c = static_cast<char>(std::toupper(c)); }, std::nullopt },
        { "checksum that does not match the bytes accepted", [](auto& s) { s.metadata.checksum_sha256 = std::string(64, 'a'); }, std::nullopt },
        { "bad id wins over everything", [](auto& s) { s.metadata.id = "abc:1"; s.bytes.clear(); s.metadata.checksum_sha256 = "x"; }, kSegmentIdIndexInvalid },
        { "uuid differs only in case", [](auto& s) { s.metadata.recording_uuid = "ABC"; }, kSegmentIdMismatch },
        { "index differs", [](auto& s) { s.metadata.segment_index = 2; }, kSegmentIdMismatch },
        { "mismatch wins over size", [](auto& s) { s.metadata.segment_index = 2; s.bytes.clear(); }, kSegmentIdMismatch },
        { "size", [](auto& s) { s.bytes.push_back(0); s.metadata.checksum_sha256 = "x"; }, kSegmentByteSizeMismatch },
        { "checksum 63 digits", [](auto& s) { s.metadata.checksum_sha256.pop_back(); }, kSegmentChecksumInvalid },
        { "checksum not hex", [](auto& s) { s.metadata.checksum_sha256[0] = 'g'; }, kSegmentChecksumInvalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh copy for each case, so one change does not leak into the next.
        auto s = base;
        c.change(s);
        auto valid = validate_segment(s);
        if (c.error) {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error(), *c.error);
        } else {
            EXPECT_TRUE(valid) << valid.error();
        }
    }
}

TEST_F(StoreTest, FilesAreWrittenByteExactWithPrivateModes)
{
    StoredRecording r = full_record();
    // Two members are cleared so that the expected text covers both forms of an optional: null
    // when absent, a plain value when set. The key is written either way.
    r.stop_requested_at.reset();
    r.expected_segment_count.reset();
    ASSERT_TRUE(write_recording(app, r));
    // Key order, the two-space indent and the missing newline at the end are all part of the
    // expected format.
    EXPECT_EQ(read_text(dir() / "recording.json"),
        "{\n"
        "  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
        "  \"sessionUuid\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
        "  \"recordingUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
        "  \"ownerClientId\": \"owner-1\",\n"
        "  \"status\": \"failed\",\n"
        "  \"createdAt\": \"2025-03-01T09:00:00Z\",\n"
        "  \"updatedAt\": \"2025-03-01T09:01:00Z\",\n"
        "  \"lastHeartbeatAt\": \"2025-03-01T09:00:30Z\",\n"
        "  \"lastError\": \"boom\",\n"
        "  \"stopRequestedAt\": null,\n"
        "  \"captureClosedAt\": \"2025-03-01T09:02:01Z\",\n"
        "  \"expectedSegmentCount\": null,\n"
        "  \"stopManifestDeclaredAt\": \"2025-03-01T09:03:00Z\"\n"
        "}");
    ASSERT_TRUE(put_segment(app, segment_of(kUuid, 7, { 9, 8 })));
    auto const segments = dir() / "segments";
    // The audio file holds the raw bytes and nothing else, with no header.
    EXPECT_EQ(read_text(segments / "000007.pcm"), std::string("\x09\x08"));
    // The key styles are mixed, sessionUuid beside segment_index. That is the format on disk, so
    // making the names uniform would break this comparison.
    EXPECT_EQ(read_text(segments / "000007.json"),
        "{\n"
        "  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e:000007\",\n"
        "  \"sessionUuid\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
        "  \"recordingUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
        "  \"segment_index\": 7,\n"
        "  \"byte_size\": 2,\n"
        "  \"duration_ms\": 0,\n"
        "  \"checksum_sha256\": \""
            + support::sha256_hex(std::vector<std::uint8_t> { 9, 8 }) + "\",\n"
                                                                        "  \"createdAt\": \"2025-03-01T09:00:00.123Z\"\n"
                                                                        "}");
    // Folders and files are open to their owner alone, and this holds for the folders in between
    // as well as for the last one.
    EXPECT_EQ(mode_of(root() / "recordings"), 0700u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(segments), 0700u);
    EXPECT_EQ(mode_of(dir() / "recording.json"), 0600u);
    EXPECT_EQ(mode_of(segments / "000007.pcm"), 0600u);
    EXPECT_EQ(mode_of(segments / "000007.json"), 0600u);
    // No temporary file stays behind a finished write.
    std::size_t entries = 0;
    // A name with a leading dot adds 100 and any other adds 1. The .pcm and .json give 2; one
    // leftover temporary file would make it 102.
    for (auto const& e : fs::directory_iterator(segments))
        entries += e.path().filename().string().starts_with(".") ? 100 : 1;
    EXPECT_EQ(entries, 2u);
}

TEST_F(StoreTest, TheLastSixDigitIndexIsStoredAndTheFirstSevenDigitOneIsRefusedWithNothingWritten)
{
    ASSERT_TRUE(put_segment(app, segment_of(kUuid, 999'999, { 1 })));
    EXPECT_TRUE(fs::exists(dir() / "segments" / "999999.pcm"));
    // The stem function does not enforce the limit, it just grows to seven digits. The refusal has
    // to come from the functions that write.
    EXPECT_EQ(segment_file_stem(1'000'000), "1000000");

    auto big = segment_of(kUuid, 1'000'000, { 1 });
    EXPECT_EQ(put_segment(app, big).error(), kSegmentIdIndexInvalid);
    // The native writer takes a PcmSegment, which carries no id string to parse, so its own
    // refusal of the index is checked separately.
    shared::PcmSegment pcm { { 1, 2 }, 1'000'000, 2, 0 };
    EXPECT_EQ(put_native_segment_in_dir(dir() / "segments", kSession, kUuid, pcm).error(), kSegmentIdIndexInvalid);
    // Neither half of the pair may exist: the index is refused before the audio is written, not
    // between audio and metadata.
    EXPECT_FALSE(fs::exists(dir() / "segments" / "1000000.pcm"));
    EXPECT_FALSE(fs::exists(dir() / "segments" / "1000000.json"));
}

TEST_F(StoreTest, PathCharactersInAUuidAreRefusedBeforeAnythingIsCreated)
{
    for (std::string bad : { "../x", "ab/cd", "ab.cd", "", "ab cd" }) {
        SCOPED_TRACE(bad);
        StoredRecording r = full_record();
        // Both members get the bad value. With only one changed, the record could be refused for
        // the mismatch instead of for its characters.
        r.id = r.recording_uuid = bad;
        EXPECT_EQ(write_recording(app, r).error(), kRecordingUuidInvalid);
        EXPECT_EQ(get_segments(app, bad).error(), kRecordingUuidInvalid);
        EXPECT_EQ(delete_recording(app, bad).error(), kRecordingUuidInvalid);
    }
    // After five bad values and three calls for each, not even the root folder exists, so the
    // check comes before any folder is made.
    EXPECT_FALSE(fs::exists(root()));
    StoredRecording r = full_record();
    // The recording uuid is valid again here; what is refused is that the id disagrees with it.
    r.id = "other";
    EXPECT_EQ(write_recording(app, r).error(), kRecordIdMismatch);
}

TEST(StrictReading, RefusesWhatIsNotExactlyTheRecord)
{
    // Holds the nine required members and no optional one. The closing brace is left off so that
    // each case can add members or trailing text.
    std::string const good = R"({"id":"a","sessionUuid":"s","recordingUuid":"a","ownerClientId":"o","status":"active",)"
                             R"("createdAt":"c","updatedAt":"u","lastHeartbeatAt":"h","lastError":"")";
    struct Case {
        char const* why;
        std::string text;
        std::optional<std::string> error_part; // none: accepted
    };
    // The invalid UTF-8 case also repeats lastError, and the encoding error is the one expected,
    // so that check comes ahead of the one for duplicates. Unknown keys are ignored, but a known
    // key given twice is refused.
    Case const cases[] = {
        { "minimal", good + "}", std::nullopt },
        { "unknown key ignored, whitespace anywhere", " \n" + good + R"(, "future": [1, {"x": 2}] })" + "\n\t ", std::nullopt },
        { "keys in another order", R"({"lastError":"","status":"s","id":"a","sessionUuid":"s","recordingUuid":"a","ownerClientId":"o",)"
                                   R"("createdAt":"c","updatedAt":"u","lastHeartbeatAt":"h"})",
            std::nullopt },
        { "duplicate key", good + R"(,"status":"failed"})", "duplicate field `status`" },
        { "missing required", R"({"id":"a"})", "missing field `sessionUuid`" },
        { "negative count", good + R"(,"expectedSegmentCount":-1})", "expected a non-negative integer for field `expectedSegmentCount`" },
        { "fractional count", good + R"(,"expectedSegmentCount":1.5})", "floating point number" },
        { "exponent count", good + R"(,"expectedSegmentCount":1e3})", "floating point number" },
        { "count as text", good + R"(,"expectedSegmentCount":"3"})", "invalid type: string" },
        { "text as number", R"({"id":1})", "invalid type: integer for field `id`" },
        { "trailing data", good + "}x", "parse error at line 1, column" },
        { "second object", good + "}{}", "parse error" },
        { "invalid UTF-8", good + ",\"lastError\":\"\xC3\x28\"}", std::string(kInvalidUtf8) },
        { "not an object", "[1]", "expected a JSON object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto json = parse_file_text(c.text);
        // Reading has two steps, text to JSON and JSON to record. An error of the first is passed
        // on, so a case only says that the text is refused and why, not by which step.
        auto record = json ? recording_from_json(*json) : Result<StoredRecording>(std::unexpected(json.error()));
        if (!c.error_part) {
            ASSERT_TRUE(record) << record.error();
            // None of the accepted texts names an optional member, so both must read as none and
            // not as an empty string or 0.
            EXPECT_FALSE(record->stop_requested_at);
            EXPECT_FALSE(record->expected_segment_count);
        } else {
            ASSERT_FALSE(record);
            // Looks for a part of the message, since some errors also carry a position in the
            // text.
            EXPECT_NE(record.error().find(*c.error_part), std::string::npos) << record.error();
        }
    }
    // Optional members absent or null read as null; present ones as given.
    auto with = parse_file_text(good + R"(,"stopRequestedAt":null,"expectedSegmentCount":4})");
    ASSERT_TRUE(with);
    auto r = recording_from_json(*with);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->stop_requested_at);
    EXPECT_EQ(r->expected_segment_count, 4u);
}

// The marker table, field by field, from three starting points.
TEST_F(StoreTest, MarkersRebuildTheWholeRecordAsTheTableSays)
{
    // None is a folder without a record. Full has every optional member set and status
    // pending_stop. Failed has status failed and no optional member. Both records carry the last
    // error "boom", so clearing it can be seen.
    enum class Start { None,
        Full,
        Failed };
    auto prepare = [&](Start start) {
        fs::remove_all(dir());
        // The folder is made even when no record goes into it: the status and declared markers
        // write nothing when the recording's folder is gone, and the run would have no record to
        // read.
        fs::create_directories(dir());
        if (start == Start::None)
            return;
        StoredRecording r = full_record();
        if (start == Start::Full)
            r.status = "pending_stop";
        else {
            r.stop_requested_at.reset();
            r.capture_closed_at.reset();
            r.expected_segment_count.reset();
            r.stop_manifest_declared_at.reset();
        }
        ASSERT_TRUE(write_recording(app, r));
    };
    // The outer dereference takes the result and the inner one the optional record, so this may be
    // called only when a record is there.
    auto stored = [&] { return **read_recording_from_dir_if_exists(dir()); };
    auto const id = identity();
    struct Run {
        std::string name;
        std::function<std::string()> mark; // returns the marker's answer ("" when none)
    };
    // "T-arg" is not a time on purpose: where it turns up in a record, the value can only have
    // come from the argument.
    Run const markers[] = {
        { "active", [&] { EXPECT_TRUE(mark_active(app, id)); return std::string(); } },
        { "stop_requested", [&] { return *mark_stop_requested(app, id); } },
        { "pending_stop", [&] { return *mark_pending_stop(app, id, 5, std::string("T-arg")); } },
        { "status", [&] { EXPECT_TRUE(mark_status_in_root(root(), id, "blocked", "no longer accepted")); return std::string(); } },
        { "heartbeat", [&] { EXPECT_TRUE(touch_heartbeat_in_dir(dir(), id)); return std::string(); } },
        { "declared", [&] { return *mark_stop_manifest_declared_in_root(root(), id); } },
    };
    // Three starting points and six markers make 18 runs, each from a freshly prepared folder.
    for (auto start : { Start::None, Start::Full, Start::Failed }) {
        for (auto const& marker : markers) {
            SCOPED_TRACE(marker.name + " from start " + std::to_string(static_cast<int>(start)));
            prepare(start);
            // The earlier record is copied before the marker runs, because the marker replaces the
            // file.
            std::optional<StoredRecording> kept;
            if (start != Start::None)
                kept = stored();
            std::string const answer = marker.mark();
            StoredRecording const r = stored();
            // The marker's time is taken from the record it wrote, not from a clock here. Other
            // fields stamped by the same marker must then equal it exactly, which also proves that
            // one marker uses one time throughout.
            std::string const now = r.updated_at;
            EXPECT_EQ(r.id, kUuid);
            EXPECT_EQ(r.recording_uuid, kUuid);
            EXPECT_EQ(r.session_uuid, kSession);
            EXPECT_EQ(r.owner_client_id, "owner-2");
            EXPECT_EQ(r.created_at, kept ? kept->created_at : now);
            // 20 characters is the length of a UTC time in whole seconds, such as
            // 2025-03-01T09:00:00Z; fractions make it longer.
            EXPECT_TRUE(now.ends_with("Z") && now.size() >= 20) << now;
            // With an earlier record the member is returned as it was, even when it is null. The
            // fallback counts only when there was no record at all.
            auto kept_or = [&](auto member, auto fallback) { return kept ? (*kept).*member : fallback; };
            std::optional<std::string> const none;
            if (marker.name == "active") {
                EXPECT_EQ(r.status, "active");
                EXPECT_EQ(r.last_heartbeat_at, now);
                EXPECT_EQ(r.last_error, "");
                // Going active starts over: even from Full, no trace of the earlier stop may
                // remain.
                EXPECT_FALSE(r.stop_requested_at || r.capture_closed_at || r.expected_segment_count || r.stop_manifest_declared_at);
            } else if (marker.name == "stop_requested") {
                // The first stop request keeps its time. From Full it stays 09:02:00, and only a
                // record without one, or no record, gets the present time.
                std::string const s = kept && kept->stop_requested_at ? *kept->stop_requested_at : now;
                EXPECT_EQ(answer, s);
                EXPECT_EQ(r.status, "stop_requested");
                // Asking for a stop is not a heartbeat, so an earlier heartbeat time stays.
                // Without a record the stop time fills the field.
                EXPECT_EQ(r.last_heartbeat_at, kept_or(&StoredRecording::last_heartbeat_at, s));
                EXPECT_EQ(r.last_error, "");
                EXPECT_EQ(r.stop_requested_at, s);
                EXPECT_EQ(r.capture_closed_at, kept_or(&StoredRecording::capture_closed_at, none));
                EXPECT_EQ(r.expected_segment_count, kept_or(&StoredRecording::expected_segment_count, std::optional<std::uint64_t> {}));
                EXPECT_EQ(r.stop_manifest_declared_at, kept_or(&StoredRecording::stop_manifest_declared_at, none));
            } else if (marker.name == "pending_stop") {
                // The argument is used only when no stop time is stored: from Full the stored time
                // wins, from None and Failed it is "T-arg".
                std::string const s = kept && kept->stop_requested_at ? *kept->stop_requested_at : "T-arg";
                // The answer is the time the capture closed, not the time the stop was asked for.
                EXPECT_EQ(answer, now);
                EXPECT_EQ(r.status, "pending_stop");
                EXPECT_EQ(r.last_heartbeat_at, kept_or(&StoredRecording::last_heartbeat_at, s));
                EXPECT_EQ(r.last_error, "");
                EXPECT_EQ(r.stop_requested_at, s);
                // Unlike the stop time, this one is replaced on each call: from Full, 09:02:01
                // gives way to the new time, and the count 3 to 5.
                EXPECT_EQ(r.capture_closed_at, now);
                EXPECT_EQ(r.expected_segment_count, 5u);
                EXPECT_EQ(r.stop_manifest_declared_at, kept_or(&StoredRecording::stop_manifest_declared_at, none));
            } else {
                bool const heartbeat = marker.name == "heartbeat";
                bool const declared = marker.name == "declared";
                // A heartbeat leaves the status alone and falls back to active without a record;
                // declaring the manifest moves the record to pending_stop from any start.
                std::string const status = marker.name == "status" ? "blocked"
                    : heartbeat                                    ? kept_or(&StoredRecording::status, std::string("active"))
                                                                   : "pending_stop";
                EXPECT_EQ(r.status, status);
                EXPECT_EQ(r.last_heartbeat_at, heartbeat ? now : kept_or(&StoredRecording::last_heartbeat_at, now));
                // Only the heartbeat keeps an earlier error. The status marker sets its own text
                // and the declaration clears "boom".
                EXPECT_EQ(r.last_error, marker.name == "status" ? "no longer accepted" : heartbeat ? kept_or(&StoredRecording::last_error, std::string())
                                                                                                   : "");
                EXPECT_EQ(r.stop_requested_at, kept_or(&StoredRecording::stop_requested_at, none));
                EXPECT_EQ(r.capture_closed_at, kept_or(&StoredRecording::capture_closed_at, none));
                EXPECT_EQ(r.expected_segment_count, kept_or(&StoredRecording::expected_segment_count, std::optional<std::uint64_t> {}));
                if (declared) {
                    // The first declaration wins, and a repeated call answers with the stored
                    // time: from Full that is 09:03:00.
                    std::string const d = kept && kept->stop_manifest_declared_at ? *kept->stop_manifest_declared_at : now;
                    EXPECT_EQ(answer, d);
                    EXPECT_EQ(r.stop_manifest_declared_at, d);
                } else {
                    EXPECT_EQ(r.stop_manifest_declared_at, kept_or(&StoredRecording::stop_manifest_declared_at, none));
                }
            }
        }
    }
}

TEST_F(StoreTest, MarkersRefuseBadIdentitiesAndDamagedRecordsWithoutWriting)
{
    // A bad session id is refused with the same text as a bad recording id.
    EXPECT_EQ(mark_active(app, { "not-hex!", kUuid, "o" }).error(), kRecordingUuidInvalid);
    EXPECT_EQ(mark_active(app, { "", kUuid, "o" }).error(), kRecordingUuidInvalid);
    EXPECT_EQ(mark_active(app, { kSession, kUuid, "" }).error(), kOwnerRequired);
    EXPECT_FALSE(fs::exists(dir()));
    write_text(dir() / "recording.json", "{\"id\":");
    // A marker has to read the record to keep its other fields, so one it can't parse stops it,
    // and the file stays as it was.
    auto failed = mark_stop_requested(app, identity());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("parse error"), std::string::npos) << failed.error();
    EXPECT_EQ(read_text(dir() / "recording.json"), "{\"id\":");
    // The page's put-recording writes without reading: it replaces a damaged file.
    ASSERT_TRUE(write_recording(app, full_record()));
    EXPECT_EQ(**get_recording(app, kUuid), full_record());
}

TEST_F(StoreTest, TheWorkersMarkersDoNotBringBackARecordingThePageDeleted)
{
    ASSERT_TRUE(mark_active(app, identity()));
    ASSERT_TRUE(delete_recording(app, kUuid));
    // These answer with success although they write nothing: a recording that is gone is not an
    // error for them.
    EXPECT_TRUE(mark_status_in_root(root(), identity(), "blocked", "x"));
    EXPECT_TRUE(mark_stop_manifest_declared_in_root(root(), identity()));
    EXPECT_TRUE(mark_capture_failed_in_root(root(), identity(), "x", 3, std::nullopt));
    EXPECT_FALSE(fs::exists(dir()));
    // The capture's own markers still create what is missing.
    EXPECT_TRUE(touch_heartbeat_in_dir(dir(), identity()));
    // The heartbeat found no record to keep a status from, so it wrote active.
    EXPECT_EQ((**get_recording(app, kUuid)).status, "active");
}

TEST_F(StoreTest, AMarkerIsNeverLostToAConcurrentRewrite)
{
    ASSERT_TRUE(mark_active(app, identity()));
    std::atomic<bool> stop { false };
    // A heartbeat reads the record and writes it back whole. If a mark could land between the two,
    // the heartbeat would put the old status back; the loop keeps running to make that overlap
    // likely.
    std::thread heartbeats([&] {
        while (!stop.load())
            ASSERT_TRUE(touch_heartbeat_in_dir(dir(), identity()));
    });
    for (int i = 0; i < 20; ++i) {
        // Each round has its own status text, so a stale value from an earlier round can't pass
        // for the new one.
        ASSERT_TRUE(mark_status_in_root(root(), identity(), "status-" + std::to_string(i), ""));
        // Every heartbeat after the mark keeps it.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ((**get_recording(app, kUuid)).status, "status-" + std::to_string(i));
    }
    stop = true;
    // Joined before the test returns, since the thread uses the flag and the fixture by reference.
    heartbeats.join();
}

TEST_F(StoreTest, ListingsOverDamagedAndForeignFolders)
{
    ASSERT_TRUE(mark_active(app, identity()));
    ASSERT_TRUE(put_segment(app, segment_of(kUuid, 0, { 1, 2 })));
    // Index 1 is left out: a gap between indexes is allowed and listings show what is there.
    ASSERT_TRUE(put_segment(app, segment_of(kUuid, 2, { 3 })));
    auto const segments = dir() / "segments";

    // A stray file and a .pcm without metadata are invisible.
    write_text(segments / "notes.txt", "x");
    write_text(segments / "000005.pcm", "orphan audio");
    auto listed = get_segments(app, kUuid);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], segment_of(kUuid, 0, { 1, 2 }));
    EXPECT_EQ((*get_native_segment_indexes_in_root(root(), kUuid)), (std::vector<std::uint64_t> { 0, 2 }));

    // Two metadata files naming one index, each with its audio: both listed, the index once.
    write_text(segments / "000009.json", read_text(segments / "000002.json"));
    write_text(segments / "000009.pcm", read_text(segments / "000002.pcm"));
    // The three are 000000, 000002 and 000009. The last two carry the same id, as the listing goes
    // by metadata files, while the index list below removes the repeat.
    EXPECT_EQ(get_segments(app, kUuid)->size(), 3u);
    EXPECT_EQ((*get_native_segment_indexes_in_root(root(), kUuid)), (std::vector<std::uint64_t> { 0, 2 }));
    fs::remove(segments / "000009.json");
    fs::remove(segments / "000009.pcm");

    // Metadata without its audio is a delete cut short (the audio goes first): no listing
    // shows it and none fails; the orphan audio still keeps the folder.
    fs::remove(segments / "000002.pcm");
    EXPECT_EQ(get_segments(app, kUuid)->size(), 1u);
    EXPECT_EQ(get_all_segments(app)->size(), 1u);
    EXPECT_EQ(delete_native_recording_if_no_segments_in_root(root(), kUuid), false);
    EXPECT_EQ((*get_native_segment_indexes_in_root(root(), kUuid)), (std::vector<std::uint64_t> { 0 }));
    EXPECT_EQ(*get_native_segment_in_root(root(), kUuid, 2), std::nullopt);
    // Audio of the wrong size is treated more strictly than missing audio: the metadata says 1
    // byte, the file has 7, and the whole listing fails instead of skipping the segment.
    write_text(segments / "000002.pcm", "toolong");
    EXPECT_EQ(get_segments(app, kUuid).error(), std::string("Audio segment ") + kUuid + ":000002 byte size mismatch on disk.");

    // Deleting segments: the orphan .pcm and the stray file keep the folder, and the
    // recording is not removed while audio is left.
    ASSERT_TRUE(delete_segment(app, segment_id(kUuid, 0)));
    ASSERT_TRUE(delete_segment(app, segment_id(kUuid, 2)));
    ASSERT_TRUE(delete_segment(app, segment_id(kUuid, 3))); // never stored
    EXPECT_TRUE(get_segments(app, kUuid)->empty());
    EXPECT_EQ(delete_native_recording_if_no_segments_in_root(root(), kUuid), false);
    EXPECT_TRUE(fs::exists(segments / "000005.pcm"));
    fs::remove(segments / "000005.pcm");
    // notes.txt is still in the folder but is not audio, so it does not hold back the removal.
    EXPECT_EQ(delete_native_recording_if_no_segments_in_root(root(), kUuid), true);
    EXPECT_FALSE(fs::exists(dir()));
    // A recording that is already gone also answers true, so the call can be repeated.
    EXPECT_EQ(delete_native_recording_if_no_segments_in_root(root(), kUuid), true);
}

TEST_F(StoreTest, AllListingsSkipLinksFilesAndFoldersWithoutRecord)
{
    EXPECT_TRUE(get_all_recordings(app)->empty());
    EXPECT_FALSE(fs::exists(root())); // the all-recordings listing creates nothing
    // b0 and B0 are two recordings, as names keep their case. Segment 1 is stored before segment
    // 0, so the order expected below can't come from the order of writing.
    for (std::string uuid : { "b0", "B0", "a1" }) {
        ASSERT_TRUE(mark_active(app, { kSession, uuid, "o" }));
        ASSERT_TRUE(put_segment(app, segment_of(uuid, 1, { 1 })));
        ASSERT_TRUE(put_segment(app, segment_of(uuid, 0, { 2 })));
    }
    // A segment can be stored without a record. The recordings listing leaves c2 out, while the
    // segment listing shows it.
    ASSERT_TRUE(put_segment(app, segment_of("c2", 0, { 3 }))); // no recording.json
    write_text(root() / "recordings" / "stray.json", "{}");
    // If the link were followed, the segments of a1 would be listed twice.
    fs::create_directory_symlink(root() / "recordings" / "a1", root() / "recordings" / "0link");
    auto recordings = get_all_recordings(app);
    ASSERT_TRUE(recordings) << recordings.error();
    std::vector<std::string> uuids;
    for (auto const& r : *recordings)
        uuids.push_back(r.recording_uuid);
    // The order is by byte value, upper case before lower case: B0, a1, b0.
    EXPECT_EQ(uuids, (std::vector<std::string> { "B0", "a1", "b0" }));
    auto all = get_all_segments(app);
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> ids;
    for (auto const& s : *all)
        ids.push_back(s.metadata.id);
    EXPECT_EQ(ids, (std::vector<std::string> { "B0:000000", "B0:000001", "a1:000000", "a1:000001", "b0:000000", "b0:000001", "c2:000000" }));
    auto metadata = get_all_segment_metadata(app);
    ASSERT_TRUE(metadata);
    ASSERT_EQ(metadata->size(), ids.size());
    EXPECT_EQ(metadata->front(), all->front().metadata);
    // One damaged record fails the all-recordings listing.
    write_text(root() / "recordings" / "b0" / "recording.json", "{}");
    // "{}" parses as JSON, so it is the record's first required member that fails, and the error
    // names it.
    EXPECT_EQ(get_all_recordings(app).error(), "missing field `id`");
}

TEST_F(StoreTest, NothingStoredGivesNoneAndDeletingItSucceeds)
{
    EXPECT_EQ(*get_recording(app, kUuid), std::nullopt);
    EXPECT_TRUE(get_segments(app, kUuid)->empty());
    EXPECT_TRUE(delete_segment(app, segment_id(kUuid, 4)));
    EXPECT_TRUE(delete_recording(app, kUuid));
    // Unlike the listing of all recordings, this group of calls does leave the recordings folder
    // behind, though nothing was stored.
    EXPECT_TRUE(fs::exists(root() / "recordings"));
    EXPECT_EQ(*get_native_segment_in_root(root(), kUuid, 0), std::nullopt);
}

// Fails the system calls the test names, through the store's file-system layer.
struct FailingCalls : shared::StoreFileSystem {
    // Matched against the end of the target path, so one file of a pair can be made to fail. Empty
    // means that no rename fails.
    std::string fail_rename_to;
    // Zero passes writes through; any other value makes each write fail with that error.
    int write_errno = 0;
    ssize_t write(int fd, void const* data, std::size_t size) override
    {
        if (write_errno) {
            errno = write_errno;
            return -1;
        }
        return StoreFileSystem::write(fd, data, size);
    }
    int rename(char const* from, char const* to) override
    {
        if (!fail_rename_to.empty() && std::string_view(to).ends_with(fail_rename_to)) {
            // The error text is built from errno, so it must be set before returning. The real
            // rename is not called: the target stays untouched and the temporary file is left for
            // the store to remove.
            errno = EIO;
            return -1;
        }
        return StoreFileSystem::rename(from, to);
    }
};

TEST_F(StoreTest, AFullDiskKeepsWhatWasStoredAndLeavesNoTemporaryFile)
{
    ASSERT_TRUE(write_recording(app, full_record()));
    ASSERT_TRUE(put_segment(app, segment_of(kUuid, 0, { 1, 2 })));
    FailingCalls calls;
    calls.write_errno = ENOSPC;
    {
        // The failures last only while this object lives, so the checks after the block use the
        // real calls. The failing layer is declared outside the block and outlives it.
        shared::ScopedStoreFileSystem layer(calls);
        EXPECT_EQ(mark_active(app, identity()).error(), "No space left on device (os error 28)");
        EXPECT_EQ(put_segment(app, segment_of(kUuid, 1, { 5 })).error(), "No space left on device (os error 28)");
        calls.write_errno = 0;
        // A segment's audio gets its final name before its metadata. Failing only the metadata's
        // rename stops the write between the two.
        calls.fail_rename_to = "000002.json";
        EXPECT_EQ(put_segment(app, segment_of(kUuid, 2, { 6 })).error(), "Input/output error (os error 5)");
    }
    // The failed marker left the old record whole, since the new text never took the file's name.
    EXPECT_EQ(**get_recording(app, kUuid), full_record());
    auto listed = get_segments(app, kUuid);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u); // segment 2's audio is on disk but not visible
    EXPECT_TRUE(fs::exists(dir() / "segments" / "000002.pcm"));
    for (auto const& e : fs::recursive_directory_iterator(dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    // A vanished folder is the system's not-found text, for the listing and the write.
    fs::remove_all(root());
    fs::create_directories(root().parent_path());
    // A plain file now stands where the root folder should be, so nothing below it can be opened.
    write_text(root(), "not a folder");
    auto refused = get_segments(app, kUuid);
    ASSERT_FALSE(refused);
    // Checks only the form, a message followed by the system's error number, and leaves open which
    // error it is.
    EXPECT_TRUE(refused.error().find(" (os error ") != std::string::npos && refused.error().ends_with(")")) << refused.error();
}

}
}
