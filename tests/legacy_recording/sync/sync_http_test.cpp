// The legacy path's API client: how failures are classified (status first, then the six
// phrases in the chosen text; 408 is Other), and what it sends against the local service.

#include "sync_fixture.hpp"

namespace nuvra::legacy_recording::test {
namespace {

using Kind = SyncHttpErrorKind;
constexpr char const* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each row gives error_from_response one status and body and pins both halves of the result. The
// message is the body's "message" string, else its "code" string, else a sentence built from the
// status. The kind follows from the status alone for 401, 403, 429 and the 5xx rows; in the other
// rows it depends on whether the chosen text holds a terminal phrase.
TEST(SyncClassifier, failing_answers_read_as_the_status_then_the_chosen_text_say)
{
    struct Row {
        char const* name;
        long status;
        std::string body;
        Kind kind;
        // Compared in full, so a change of wording in the fallback sentence fails a row too.
        std::string message;
    };
    // Rows that look alike differ in the one input that decides the result. With 409, the code
    // recording_not_accepting_segments is Terminal when alone; adding the message "Try later."
    // makes that the chosen text, which holds no phrase, so the kind turns to Other. "Not
    // Recoverable" is Other because the match is case-sensitive. An empty body, HTML and a numeric
    // code all fall back to the status sentence.
    std::vector<Row> const rows {
        { "code alone naming a phrase", 409, R"({"code":"recording_not_accepting_segments"})", Kind::Terminal, "recording_not_accepting_segments" },
        { "message wins over a terminal code", 409, R"({"code":"recording_not_accepting_segments","message":"Try later."})", Kind::Other, "Try later." },
        { "phrase inside a message", 400, R"({"message":"Recording is not accepting audio segments now"})", Kind::Terminal, "Recording is not accepting audio segments now" },
        { "phrase with another case", 400, R"({"message":"Not Recoverable"})", Kind::Other, "Not Recoverable" },
        { "recovery window", 410, R"({"code":"gone","message":"The recovery window expired yesterday"})", Kind::Terminal, "The recovery window expired yesterday" },
        { "finalized", 409, R"({"message":"recording_already_finalized"})", Kind::Terminal, "recording_already_finalized" },
        { "manifest closed", 409, R"({"code":"audio_segment_manifest_closed"})", Kind::Terminal, "audio_segment_manifest_closed" },
        { "not recoverable", 422, R"({"message":"session not recoverable"})", Kind::Terminal, "session not recoverable" },
        { "409 without a body", 409, "", Kind::Other, "Native recording HTTP request failed with 409 Conflict." },
        { "body not JSON", 404, "<html>", Kind::Other, "Native recording HTTP request failed with 404 Not Found." },
        { "408 is not a network error here", 408, "", Kind::Other, "Native recording HTTP request failed with 408 Request Timeout." },
        { "500 with a terminal phrase is Server", 500, R"({"message":"not recoverable"})", Kind::Server, "not recoverable" },
        { "503", 503, "", Kind::Server, "Native recording HTTP request failed with 503 Service Unavailable." },
        { "429 with a terminal phrase is RateLimited", 429, R"({"code":"recording_already_finalized"})", Kind::RateLimited, "recording_already_finalized" },
        { "401", 401, R"({"code":"not_authenticated"})", Kind::Unauthenticated, "not_authenticated" },
        { "403", 403, "", Kind::Forbidden, "Native recording HTTP request failed with 403 Forbidden." },
        { "302", 302, "", Kind::Other, "Native recording HTTP request failed with 302 Found." },
        { "code not a string", 400, R"({"code":7})", Kind::Other, "Native recording HTTP request failed with 400 Bad Request." },
    };
    // The expectations are non-fatal, so one run checks all rows and the name tells which one
    // failed.
    for (auto const& row : rows) {
        auto error = error_from_response(row.status, row.body);
        EXPECT_EQ(error.kind, row.kind) << row.name;
        EXPECT_EQ(error.message, row.message) << row.name;
    }
}

class SyncClient : public SyncFixture {
protected:
    // Must stay declared before upload: members are initialised in declaration order, and the next
    // initialiser takes this buffer's size and hash.
    std::vector<std::uint8_t> bytes = pcm_bytes(3200, 0);
    SegmentUpload upload { 0, bytes.size(), support::sha256_hex(bytes), bytes };

    // Registers the recording by calling the fake service itself, so the setup does not rest on
    // the client under test.
    void declared() const
    {
        fake().call("POST", "legacy-recordings", Json { { "recording_uuid", kUuid }, { "client_instance_id", kClient } });
    }
};

// The two failures have different kinds: the heartbeat was answered by the service and is
// Unauthenticated, while the later call fails locally and is Credentials.
TEST_F(SyncClient, a_service_401_revokes_the_lease_and_the_next_call_sends_nothing)
{
    declared();
    // Limited to one match, so a second request would be answered normally and the later failure
    // can only come from the client.
    fake().fault(Json { { "match", { { "endpoint", "legacy-heartbeat" } } }, { "times", 1 }, { "action", { { "status", 401 } } } });
    auto beat = client->heartbeat(kUuid, kClient);
    ASSERT_FALSE(beat);
    EXPECT_EQ(beat.error(), (NativeRecordingHttpError { "Native delivery session is no longer authenticated.", Kind::Unauthenticated }));
    EXPECT_FALSE(client->lease_active());
    EXPECT_EQ(recording_native_sync_status(config)->configured, false);
    // Taken after the failed heartbeat, whose own request is in the log, so an equal size later
    // proves that the manifest call stayed local.
    auto before = fake().log().size();
    auto next = client->fetch_segment_manifest_status(kUuid);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, Kind::Credentials);
    EXPECT_EQ(fake().log().size(), before) << "nothing is sent on a revoked lease";
}

// The same upload runs twice: storage answers 401 once, then accepts. A presigned URL carries its
// own authorisation, so a refusal there says nothing about the session, and the lease has to
// survive for the retry.
TEST_F(SyncClient, a_presigned_401_does_not_revoke_and_the_upload_carries_only_the_named_headers)
{
    declared();
    fake().call("PUT", "legacy-config", Json { { "uploadHeaders", Json::object() } });
    fake().fault(Json { { "match", { { "endpoint", "legacy-storage" } } }, { "times", 1 }, { "action", { { "status", 401 } } } });
    auto refused = client->upload_segment(kUuid, upload, kClient);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (NativeRecordingHttpError { "Audio segment S3 upload failed with 401 Unauthorized.", Kind::Unauthenticated }));
    EXPECT_TRUE(client->lease_active());
    auto sent = client->upload_segment(kUuid, upload, kClient);
    ASSERT_TRUE(sent) << sent.error().message;
    auto storage = fake().log("?endpoint=legacy-storage");
    ASSERT_FALSE(storage.empty());
    // Gathered in the order sent, so the comparison pins order as well as content and would show a
    // session token or content type that had slipped into the storage request.
    std::vector<std::string> names;
    for (auto const& [name, value] : nuvra::testing::FakeService::raw_headers(storage.back()))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "Host", "Content-Length" })) << "an empty header set adds nothing";
    EXPECT_EQ(service_view(kUuid)["confirmed_segment_indexes"], Json::array({ 0 }));
    EXPECT_EQ(fake().violations(), Json::array());
}

TEST_F(SyncClient, presigned_targets_that_fight_the_transport_or_leave_tls_are_refused_before_sending)
{
    declared();
    struct Row {
        char const* name;
        Json config;
        std::string message_start;
    };
    // The rows run in order against one service, so some put back what an earlier one set: the
    // fourth clears the headers that the third gave a control byte, and the fifth sets
    // uploadMethod to PUT after the fourth's "P T". Otherwise a different check could refuse first
    // and the message would not match. "HOST" in capitals shows that header names are compared
    // without regard to case.
    std::vector<Row> const rows {
        { "framing header", Json { { "uploadHeaders", { { "Content-Length", "1" } } } }, "Invalid presigned upload header name: " },
        { "host header", Json { { "uploadHeaders", { { "HOST", "elsewhere" } } } }, "Invalid presigned upload header name: " },
        { "control byte in a value", Json { { "uploadHeaders", { { "x-a", "v\r\nx-b: 1" } } } }, "Invalid presigned upload header value: " },
        { "bad method", Json { { "uploadHeaders", Json::object() }, { "uploadMethod", "P T" } }, "Invalid presigned upload method: " },
        { "plain http to another host", Json { { "uploadMethod", "PUT" }, { "uploadOrigin", "http://storage.example.com" } }, "Invalid presigned upload URL: " },
        { "another scheme", Json { { "uploadOrigin", "ftp://localhost" } }, "Invalid presigned upload URL: " },
    };
    for (auto const& row : rows) {
        fake().call("PUT", "legacy-config", row.config);
        // Filtered to storage, because fetching the presigned target is a request too and may
        // lengthen the full log.
        auto before = fake().log("?endpoint=legacy-storage").size();
        auto refused = client->upload_segment(kUuid, upload, kClient);
        ASSERT_FALSE(refused) << row.name;
        EXPECT_EQ(refused.error().kind, Kind::Other) << row.name;
        EXPECT_TRUE(refused.error().message.starts_with(row.message_start)) << row.name << ": " << refused.error().message;
        EXPECT_EQ(fake().log("?endpoint=legacy-storage").size(), before) << row.name;
    }
}

TEST_F(SyncClient, answers_are_read_strictly_and_headers_carry_the_token_exactly)
{
    declared();
    auto status = client->fetch_segment_manifest_status(kUuid);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->recording_status, "recording");
    // No stop has been declared, so there is no count yet. It has to read as nullopt and not as
    // zero, which would be the count of a recording without audio.
    EXPECT_EQ(status->expected_segment_count, std::nullopt);
    auto entry = fake().log("?endpoint=legacy-status").back();
    // Comparing a vector of pairs makes names, values, order and number of headers all count; an
    // extra header fails as well.
    EXPECT_EQ(nuvra::testing::FakeService::raw_headers(entry),
        (std::vector<std::pair<std::string, std::string>> { { "Host", fmt::format("localhost:{}", fake().port()) }, { "Accept", "application/json" },
            { "Content-Type", "application/json" }, { "x-session-token", kToken }, { "x-desktop-version", kVersion } }));
    // A success status is not enough: this body leaves out a field that the reader requires,
    // though the fields it has are well formed.
    fake().fault(Json { { "match", { { "endpoint", "legacy-status" } } }, { "times", 1 },
        { "action", { { "status", 200 }, { "json", { { "recording_uuid", kUuid }, { "recording_status", "recording" }, { "confirmed_segment_indexes", Json::array() }, { "contiguous_confirmed_segment_count", 0 } } } } } });
    auto missing = client->fetch_segment_manifest_status(kUuid);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Other);
    EXPECT_TRUE(missing.error().message.starts_with("Native recording HTTP response JSON parse failed: ")) << missing.error().message;
    // An unreadable body is no sign of a lost session, so the lease has to outlast it.
    EXPECT_TRUE(client->lease_active());

    // A token with a control byte cannot be sent (spaces around one are kept and sent; the
    // peer's parser strips them, so they are not seen here).
    install("  spaced token  ");
    ASSERT_TRUE(client->heartbeat(kUuid, kClient));
    // The hex escape ends before the t, which is not a hexadecimal digit, so the token holds the
    // single byte 0x01 between "bad" and "token".
    install("bad\x01token");
    auto bad = client->heartbeat(kUuid, kClient);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Credentials);
    EXPECT_TRUE(bad.error().message.starts_with("Invalid native sync session token header: "));
}

}
}
