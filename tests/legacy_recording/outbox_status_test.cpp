// The outbox summary: pending runs, gaps in the expected range and the three flags per
// stored status, over a real store; the audio files are checked by status, not read.

#include "legacy_recording/outbox_status.hpp"
#include "support/hashing.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nuvra::legacy_recording {
namespace {

using store::fs::path;
using support::json::Json;

// Builds a segment whose stored size and checksum match its bytes, so a later mismatch comes from
// what a test does to the file.
store::StoredAudioSegment segment(std::string const& uuid, std::uint64_t index, std::size_t size)
{
    store::StoredAudioSegment s;
    // Filled before the metadata, which hashes these bytes.
    s.bytes.assign(size, 1);
    s.metadata = { store::segment_id(uuid, index), "5e55", uuid, index, size, size / 32, support::sha256_hex(s.bytes), "2025-01-01T00:00:00Z" };
    return s;
}

// The fields are set by position. The nullopt before closed is the stop request time, which stays
// null even for the status stop_requested.
store::StoredRecording record(std::string const& uuid, std::string status, std::optional<std::uint64_t> expected,
    std::optional<std::string> closed = std::nullopt, std::optional<std::string> declared = std::nullopt)
{
    return { uuid, "5e55", uuid, "owner", std::move(status), "c", "u", "h", "", std::nullopt, std::move(closed), expected, std::move(declared) };
}

struct OutboxTest : ::testing::Test {
    testing::FakeApp app;
    // Returns void because ASSERT_TRUE needs it. The recording is written before its segments, and
    // the default size makes four segments 16 bytes.
    void put(store::StoredRecording const& r, std::vector<std::uint64_t> indexes, std::size_t size = 4)
    {
        ASSERT_TRUE(store::write_recording(app, r));
        for (auto i : indexes)
            ASSERT_TRUE(store::put_segment(app, segment(r.recording_uuid, i, size)));
    }
};

TEST_F(OutboxTest, AnEmptyStoreHasNothingPending)
{
    auto snapshot = recording_native_outbox_status(app);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(to_json(*snapshot).dump(), R"({"recording_count":0,"pending_recording_count":0,"pending_segment_count":0,"recordings":[]})");
}

// The puts and the expected table are in the same order, because items are matched to it by
// position.
TEST_F(OutboxTest, ItemsTellRunsGapsAndWhatEachRecordingAsksFor)
{
    // With 5 expected, the range is 0 to 4 and its gaps are 1 and 4. Index 7 lies beyond it, so 5
    // and 6 are not reported. The run from 0 ends at the first gap, giving a contiguous count of
    // 1.
    put(record("a0", "active", 5), { 0, 2, 3, 7 });
    // Without an expected count no gaps are reported, although 0 to 2 are absent. The contiguous
    // count is 0 because the run must begin at index 0.
    put(record("a1", "stop_requested", std::nullopt), { 3, 4 });
    // Closed with nothing left to upload and not yet declared, so it asks for the declaration. The
    // whole range 0 to 2 counts as missing locally.
    put(record("a2", "pending_stop", 3, "closed"), {});
    put(record("a3", "blocked", std::nullopt), { 0 });
    // Has no segments but still counts as pending, since a failed recording needs attention.
    put(record("a4", "failed", std::nullopt), {});
    // Already declared and empty, so no flag is set, yet its missing range is still listed.
    put(record("a5", "pending_stop", 2, "closed", "declared"), {});
    auto snapshot = recording_native_outbox_status(app);
    ASSERT_TRUE(snapshot) << snapshot.error();
    Json const j = to_json(*snapshot);
    EXPECT_EQ(j["recording_count"], 6);
    EXPECT_EQ(j["pending_recording_count"], 5); // all but the declared one with nothing left
    // 4 from a0, 2 from a1 and 1 from a3.
    EXPECT_EQ(j["pending_segment_count"], 7);
    auto const& items = j["recordings"];
    EXPECT_EQ(items[0].dump(),
        R"({"session_uuid":"5e55","recording_uuid":"a0","owner_client_id":"owner","local_status":"active","pending_segment_count":4,)"
        R"("pending_segment_bytes":16,"first_pending_segment_index":0,"last_pending_segment_index":7,"contiguous_pending_segment_count":1,)"
        R"("missing_local_segment_ranges":[[1,1],[4,4]],"expected_segment_count":5,"stop_requested_at":null,"capture_closed_at":null,)"
        R"("stop_manifest_declared_at":null,"last_error":"","should_upload_segments":true,"should_declare_stop_manifest":false,"needs_manual_attention":false})");
    struct Flags {
        std::uint64_t contiguous;
        Json ranges;
        bool upload, declare, attention;
    };
    // At most one of the three flags is set in a row: a blocked recording asks for attention and
    // not for upload, even with a segment pending.
    Flags const expected[] = {
        { 1, Json::parse("[[1,1],[4,4]]"), true, false, false },
        { 0, Json::array(), true, false, false },
        { 0, Json::parse("[[0,2]]"), false, true, false },
        { 1, Json::array(), false, false, true },
        { 0, Json::array(), false, false, true },
        { 0, Json::parse("[[0,1]]"), false, false, false },
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(items[i]["recording_uuid"].get<std::string>());
        EXPECT_EQ(items[i]["contiguous_pending_segment_count"], expected[i].contiguous);
        EXPECT_EQ(items[i]["missing_local_segment_ranges"], expected[i].ranges);
        EXPECT_EQ(items[i]["should_upload_segments"], expected[i].upload);
        EXPECT_EQ(items[i]["should_declare_stop_manifest"], expected[i].declare);
        EXPECT_EQ(items[i]["needs_manual_attention"], expected[i].attention);
    }
    // Null and not 0, since 0 is a valid segment index.
    EXPECT_EQ(items[2]["first_pending_segment_index"], nullptr);
}

TEST_F(OutboxTest, AResizedAudioFileFailsTheWholeSummaryAndAMissingOneIsADeleteCutShort)
{
    put(record("b0", "active", std::nullopt), { 0, 1 });
    put(record("b1", "active", std::nullopt), { 0 });
    auto const segments = *store::segment_dir(app, "b1");
    // The audio goes first when a segment is deleted: metadata alone is not pending audio.
    std::filesystem::remove(segments / "000000.pcm");
    auto summary = recording_native_outbox_status(app);
    ASSERT_TRUE(summary) << summary.error();
    // Both come from b0; the metadata left in b1 adds nothing and causes no error.
    EXPECT_EQ(summary->pending_segment_count, 2u);
    // Three bytes where the metadata says four. The temporary stream closes at the end of this
    // statement, so the bytes are on disk before the summary looks. The intact b0 does not save
    // the call: the error replaces the whole summary.
    std::ofstream(segments / "000000.pcm") << "123";
    EXPECT_EQ(recording_native_outbox_status(app).error(), "Audio segment b1:000000 byte size mismatch on disk.");
}

}
}
