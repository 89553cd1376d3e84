// The legacy path's nine store commands and the outbox summary as the page reaches them:
// through the command table's argument reading (the array-of-values form included), the
// registered bodies and a real store, answering the wire forms.
#include "app/command_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace nuvra;

namespace {

using Json = app::Json;
// Shorter than a full UUID, and the commands take it, as they take "ab" below.
constexpr char const* kUuid = "0f8fad5b-d9cb-469f";
// 64 hex digits, the length of a SHA-256 digest. It accompanies whatever bytes a test sends, so
// these tests cover the form of the checksum and not its match with the content.
constexpr char const* kSum = "0c9cf5ec3e7bd2dd9cd14f0e16ab2bcf50e7e0d70d6e7ec3ff7d1b8e7e6f28d4";

struct LegacyStoreCommands : nuvra::testing::CommandTableFixture {
    // The directory the store commands write under, used to check on disk what a command did or
    // did not create.
    std::filesystem::path root() { return *fake.app_data_dir() / "recording-audio" / "v2"; }
};

// Builds a segment the store accepts. The id is the recording's uuid, a colon and the index padded
// to six digits, so "ab" and 3 give "ab:000003"; byte_size follows from the bytes. The order of
// the members matters, because the array form below is made from the values in this order.
Json segment(std::string const& uuid, std::uint64_t index, Json bytes)
{
    return Json {
        { "id", uuid + ":" + fmt::format("{:06}", index) },
        { "sessionUuid", "5e55" },
        { "recordingUuid", uuid },
        { "segment_index", index },
        { "byte_size", bytes.size() },
        { "duration_ms", 0 },
        { "checksum_sha256", kSum },
        { "bytes", bytes },
        { "createdAt", "2025-03-01T09:00:00.000Z" },
    };
}

// Leaves out the four members that may be absent: stopRequestedAt, captureClosedAt,
// expectedSegmentCount and stopManifestDeclaredAt. As with segment, the order of the members is
// the order of the array form.
Json nine_key_record(std::string const& uuid)
{
    return Json { { "id", uuid }, { "sessionUuid", "5e55" }, { "recordingUuid", uuid }, { "ownerClientId", "tab-1" }, { "status", "active" },
        { "createdAt", "2025-03-01T09:00:00.000Z" }, { "updatedAt", "2025-03-01T09:00:01.000Z" }, { "lastHeartbeatAt", "2025-03-01T09:00:01.000Z" },
        { "lastError", "" } };
}

TEST_F(LegacyStoreCommands, ARecordOfNineKeysComesBackWithThirteen)
{
    // An unknown recording is answered with null and not with an error.
    EXPECT_EQ(send("recording_audio_storage_get_recording", { { "recordingUuid", kUuid } }), nullptr);
    EXPECT_EQ(send("recording_audio_storage_put_recording", { { "recording", nine_key_record(kUuid) } }), nullptr);
    // Comparing the dumped text also pins the order of the members and shows the four absent ones
    // written out as null.
    EXPECT_EQ(send("recording_audio_storage_get_recording", { { "recordingUuid", kUuid } }).dump(),
        R"({"id":"0f8fad5b-d9cb-469f","sessionUuid":"5e55","recordingUuid":"0f8fad5b-d9cb-469f","ownerClientId":"tab-1","status":"active",)"
        R"("createdAt":"2025-03-01T09:00:00.000Z","updatedAt":"2025-03-01T09:00:01.000Z","lastHeartbeatAt":"2025-03-01T09:00:01.000Z",)"
        R"("lastError":"","stopRequestedAt":null,"captureClosedAt":null,"expectedSegmentCount":null,"stopManifestDeclaredAt":null})");
    EXPECT_EQ(send("recording_audio_storage_get_all_recordings").size(), 1u);
    EXPECT_EQ(send("recording_audio_storage_delete_recording", { { "recordingUuid", kUuid } }), nullptr);
    // With nothing stored the listing is an empty array, not null.
    EXPECT_EQ(send("recording_audio_storage_get_all_recordings"), Json::array());
}

TEST_F(LegacyStoreCommands, TheArrayOfValuesFormIsAcceptedForRecordsAndSegments)
{
    Json values = Json::array();
    Json const record = nine_key_record("ab");
    // Only the values go into the array, so each one is recognised by its position alone.
    for (auto const& [k, v] : record.items())
        values.push_back(v);
    EXPECT_EQ(send("recording_audio_storage_put_recording", { { "recording", values } }), nullptr);
    // Positions ten to twelve are stopRequestedAt, captureClosedAt and expectedSegmentCount. The
    // thirteenth, stopManifestDeclaredAt, stays out and must read back as null.
    values.push_back("2025-03-01T09:05:00Z");
    values.push_back(nullptr);
    values.push_back(7);
    // The same recordingUuid again: the second put replaces the stored record, as the values read
    // back below show.
    EXPECT_EQ(send("recording_audio_storage_put_recording", { { "recording", values } }), nullptr);
    auto stored = send("recording_audio_storage_get_recording", { { "recordingUuid", "ab" } });
    EXPECT_EQ(stored["stopRequestedAt"], "2025-03-01T09:05:00Z");
    EXPECT_EQ(stored["expectedSegmentCount"], 7);
    EXPECT_EQ(stored["stopManifestDeclaredAt"], nullptr);

    Json seg = Json::array();
    Json const object = segment("ab", 3, { 1, 2, 3 });
    for (auto const& [k, v] : object.items())
        seg.push_back(v);
    EXPECT_EQ(send("recording_audio_storage_put_segment", { { "segment", seg } }), nullptr);
    auto segments = send("recording_audio_storage_get_segments", { { "recordingUuid", "ab" } });
    ASSERT_EQ(segments.size(), 1u);
    // The segment sent as an array comes back as an object, with its members in the declared order
    // and its bytes intact.
    EXPECT_EQ(segments[0].dump(), segment("ab", 3, { 1, 2, 3 }).dump());

    struct Case {
        char const* why;
        char const* command;
        Json args;
        std::string error;
    };
    Json short_record = Json::array({ "ab", "s", "ab", "o", "active", "c", "u", "h" });
    Json long_record = values; // twelve values
    // Two more values make fourteen, one above the thirteen a record can have.
    long_record.push_back(nullptr);
    long_record.push_back(1);
    Json short_segment = seg;
    // Drops the last value, createdAt. A segment has no optional members, so eight values are
    // already too few.
    short_segment.erase(short_segment.size() - 1);
    Case const cases[] = {
        { "record of eight values", "recording_audio_storage_put_recording", { { "recording", short_record } },
            "invalid args `recording` for command `recording_audio_storage_put_recording`: invalid length 8, expected struct StoredRecording with 9 to 13 elements" },
        { "record of fourteen values", "recording_audio_storage_put_recording", { { "recording", long_record } },
            "invalid args `recording` for command `recording_audio_storage_put_recording`: invalid length 14, expected struct StoredRecording with 9 to 13 elements" },
        { "segment of eight values", "recording_audio_storage_put_segment", { { "segment", short_segment } },
            "invalid args `segment` for command `recording_audio_storage_put_segment`: invalid length 8, expected struct StoredAudioSegment with 9 elements" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(send(c.command, c.args), (Json { { "error", c.error } }));
    }
}

TEST_F(LegacyStoreCommands, BadBytesAndBadSegmentsAreRefusedBeforeAnyWrite)
{
    struct Case {
        char const* why;
        Json segment;
        std::string error;
    };
    auto bad_bytes = [](Json bytes) { return segment("ab", 1, std::move(bytes)); };
    Json wrong_size = segment("ab", 1, { 1, 2 });
    // Two bytes are sent while three are declared.
    wrong_size["byte_size"] = 3;
    Json wrong_sum = segment("ab", 1, { 1 });
    wrong_sum["checksum_sha256"] = "abc";
    Json no_created = segment("ab", 1, { 1 });
    no_created.erase("createdAt");
    std::string const prefix = "invalid args `segment` for command `recording_audio_storage_put_segment`: ";
    // The first four cases fail while the argument is read, so their errors carry the prefix
    // naming the argument and command. The other four are well-formed segments that are refused by
    // their content, with a bare message. 1.0 is refused although it is whole, because its type is
    // floating point; 1,000,000 needs seven digits where the id has six.
    Case const cases[] = {
        { "byte 256", bad_bytes({ 1, 256 }), prefix + "invalid value: integer `256`, expected u8 at index 1 of field `bytes`" },
        { "byte 1.0", bad_bytes({ 1.0 }), prefix + "invalid type: floating point number, expected a non-negative integer at index 0 of field `bytes`" },
        { "byte -1", bad_bytes({ -1 }), prefix + "invalid value: integer `-1`, expected a non-negative integer at index 0 of field `bytes`" },
        { "no createdAt", no_created, prefix + "missing field `createdAt`" },
        { "size", wrong_size, "Audio segment byte_size does not match bytes length." },
        { "checksum", wrong_sum, "Audio segment checksum must be a SHA-256 hex digest." },
        { "index 1,000,000", segment("ab", 1'000'000, { 1 }), "Audio segment id segment index is invalid." },
        { "path in the uuid", segment("a/b", 1, { 1 }), "Recording UUID is invalid." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(send("recording_audio_storage_put_segment", { { "segment", c.segment } }), (Json { { "error", c.error } }));
    }
    // None of the refused puts for "ab" may leave even an empty segments directory behind.
    EXPECT_FALSE(std::filesystem::exists(root() / "recordings" / "ab" / "segments"));
}

TEST_F(LegacyStoreCommands, OrdersDeletesAndTheOutboxSummary)
{
    EXPECT_EQ(send("recording_audio_storage_prepare"), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(root() / "recordings"));
    // "b0" and "B0" differ only in case and must stay two recordings. Index 1 is stored before
    // index 0, so the listings below cannot pass by returning segments in the order they were
    // written.
    for (std::string uuid : { "b0", "B0", "a1" }) {
        EXPECT_EQ(send("recording_audio_storage_put_recording", { { "recording", nine_key_record(uuid) } }), nullptr);
        EXPECT_EQ(send("recording_audio_storage_put_segment", { { "segment", segment(uuid, 1, { 9 }) } }), nullptr);
        EXPECT_EQ(send("recording_audio_storage_put_segment", { { "segment", segment(uuid, 0, { 8, 7 }) } }), nullptr);
    }
    std::vector<std::string> order;
    for (auto const& r : send("recording_audio_storage_get_all_recordings"))
        order.push_back(r["recordingUuid"]);
    EXPECT_EQ(order, (std::vector<std::string> { "B0", "a1", "b0" })); // bytes: upper case first
    order.clear();
    for (auto const& s : send("recording_audio_storage_get_all_segments"))
        order.push_back(s["id"]);
    // Recordings come in the same order as above, and within each one the segments go by index.
    EXPECT_EQ(order, (std::vector<std::string> { "B0:000000", "B0:000001", "a1:000000", "a1:000001", "b0:000000", "b0:000001" }));
    // The metadata-only listing: the same segments in the same order, with no audio member.
    auto const full = send("recording_audio_storage_get_all_segments");
    auto const metadata = send("recording_audio_storage_get_all_segment_metadata");
    ASSERT_EQ(metadata.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
        Json expected = full[i];
        // Only the bytes are dropped; byte_size stays, so the listing still tells how large each
        // segment is.
        expected.erase("bytes");
        EXPECT_EQ(metadata[i], expected) << i;
    }

    auto outbox = send("recording_native_outbox_status");
    EXPECT_EQ(outbox["recording_count"], 3);
    // Three recordings with two segments each.
    EXPECT_EQ(outbox["pending_segment_count"], 6);
    // One byte in segment 1 and two in segment 0 make three. Each recording holds the same
    // amounts, so it does not matter which one comes first.
    EXPECT_EQ(outbox["recordings"][0]["pending_segment_bytes"], 3);

    EXPECT_EQ(send("recording_audio_storage_delete_segment", { { "segmentId", "a1:000000" } }), nullptr);
    // A segment id has exactly two parts, uuid and index; a third part and a missing index are
    // told apart by their errors.
    EXPECT_EQ(send("recording_audio_storage_delete_segment", { { "segmentId", "a1:000000:1" } }), (Json { { "error", "Audio segment id has too many parts." } }));
    EXPECT_EQ(send("recording_audio_storage_delete_segment", { { "segmentId", "a1" } }), (Json { { "error", "Audio segment id is missing segment index." } }));
    // Only a1:000001 is left: the valid delete took one segment and the two refused ones took
    // nothing.
    EXPECT_EQ(send("recording_audio_storage_get_segments", { { "recordingUuid", "a1" } }).size(), 1u);
    // A uuid that would climb out of the recordings directory is refused on reads as well as on
    // writes.
    EXPECT_EQ(send("recording_audio_storage_get_segments", { { "recordingUuid", "../a1" } }), (Json { { "error", "Recording UUID is invalid." } }));
}

TEST_F(LegacyStoreCommands, CaptureCommandsAnswerTheIdleSnapshot)
{
    Json const idle = Json::parse(R"({"supported":true,"platform":"linux","active":false,"stream":null,"stats":null})");
    EXPECT_EQ(send("recording_native_capture_status"), idle);
    // Stopping with no capture running is no error; it answers the same snapshot as the status
    // command.
    EXPECT_EQ(send("recording_native_capture_stop"), idle);
    // Session and recording are given, so the empty owner is the one reason for the refusal.
    EXPECT_EQ(send("recording_native_capture_start", { { "options", { { "storage", { { "session_uuid", "s" }, { "recording_uuid", "r" }, { "owner_client_id", "" } } } } } }),
        (Json { { "error", "Native capture storage requires an owner client id." } }));
    // The options record in its array form, storage included.
    EXPECT_EQ(send("recording_native_capture_start", { { "options", Json::array({ nullptr, Json::array({ "", "r", "o" }) }) } }),
        (Json { { "error", "Native capture storage requires a session UUID." } }));
}

}
