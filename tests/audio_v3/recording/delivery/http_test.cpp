/*
 * Sends the delivery client's requests to a fake HTTP service and checks both ends: the exact
 * method, path, headers and body that arrive, and the result or error kind and text that the
 * caller gets back. Most tests walk a table, resetting the service for each row, scripting one
 * answer for an endpoint and making one call. An upload is three steps, upload-url, storage and
 * complete, so log counts per endpoint show where it stopped. Clients and the configuration
 * manager share a lease: a 401 from the service or a sign-out ends it, and later requests are
 * refused locally until new credentials are installed.
 */
#include "audio_v3/recording/delivery/http.hpp"
#include "support/http_fake_service.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

namespace nuvra::audio_v3::recording::delivery {
namespace {

using recording_shared::HttpErrorKind;

using testing::FakeService;
using testing::sha256_hex;
using Json = support::json::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Its tail, SECRET-0123456789, is what expect_clean searches for, so the two must change together.
constexpr char const* token = "tok-SECRET-0123456789";
constexpr char const* version = "0.5.2";
constexpr char const* recording = "rec-1";
constexpr char const* client_id = "client-1";

std::string pcm(std::size_t size, char fill = '\x01') { return std::string(size, fill); }

class DeliveryHttpTest : public testing::FakeServiceTest {
protected:
    void SetUp() override
    {
        FakeServiceTest::SetUp();
        // Stops here if the base set-up failed, since an assertion there returns only from the
        // base function.
        ASSERT_FALSE(HasFatalFailure());
        fresh_service();
        install(token);
    }

    // Nothing this client says, in logs or errors, may hold the token or a signed query.
    void TearDown() override
    {
        for (auto const& message : logs.messages())
            expect_clean(message);
    }

    // Reset comes first because it would also drop the declaration. The log is empty afterwards,
    // which is why the tests can compare its size with exact request counts.
    void fresh_service() const
    {
        s_fake->reset();
        s_fake->declare(recording, client_id);
    }

    void install(std::string const& session_token)
    {
        // The origin is given a trailing slash on purpose of the path checks: the logged paths
        // must still start with a single slash, as in /api/v3/recordings/rec-1/stop/.
        auto snapshot = configure(manager, { s_fake->origin() + "/", session_token, version });
        ASSERT_TRUE(snapshot) << snapshot.error();
    }

    // Each call makes a separate client from the manager's current configuration, with a 1 MiB
    // answer limit. A client made before install keeps the configuration it was created with.
    HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const
    {
        auto config = manager_copy();
        auto made = HttpClient::create(config, { timeout, 1024 * 1024, s_fake->settings() });
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    }

    // Copies the configuration's value, but the lease inside stays linked to the manager's: a 401
    // seen by a client built from this copy leaves the manager unconfigured. The cast is there
    // because this method is const and current() is called on a mutable manager.
    recording_shared::Config manager_copy() const { return **const_cast<recording_shared::ConfigManager&>(manager).current(); }

    // Searches for the token's tail, so a token that lost its first characters is still found. The
    // other two names are query parameters of presigned URLs, which grant access by themselves and
    // must stay out of messages too.
    static void expect_clean(std::string_view text)
    {
        EXPECT_EQ(text.find("SECRET-0123456789"), std::string_view::npos) << text;
        EXPECT_EQ(text.find("Signature"), std::string_view::npos) << text;
        EXPECT_EQ(text.find("X-Nuvra-Expires"), std::string_view::npos) << text;
    }

    // Kinds are compared as text so that a mismatch prints names. The ASSERT leaves only this
    // helper: when the result is a success, the calling test goes on.
    static void expect_error(std::expected<void, recording_shared::HttpError> const& result, recording_shared::HttpErrorKind kind, std::string_view message)
    {
        ASSERT_FALSE(result);
        EXPECT_EQ(to_string(result.error().kind), to_string(kind));
        EXPECT_EQ(result.error().message, message);
        expect_clean(result.error().message);
    }

    // Returns the logged requests for one endpoint, in a form that can be indexed and counted.
    static Json entries(std::string const& endpoint) { return s_fake->log("?endpoint=" + endpoint); }

    // The list is compared in order, so the sequence of the headers counts as well as their
    // values. A request without a body, such as the GET for the segment status, carries no
    // Content-Length at all rather than a zero.
    static Pairs service_headers(std::size_t body_length)
    {
        Pairs headers = { { "Host", fmt::format("localhost:{}", s_fake->port()) }, { "Accept", "application/json" },
            { "Content-Type", "application/json" }, { "x-session-token", token }, { "x-desktop-version", version } };
        if (body_length)
            headers.emplace_back("Content-Length", std::to_string(body_length));
        return headers;
    }

    recording_shared::ConfigManager manager;
    testing::LogCapture logs;
};

TEST_F(DeliveryHttpTest, ServiceRequestsCarryExactHeadersAndBodies)
{
    auto http = client();
    auto beat = http.heartbeat(recording, client_id);
    ASSERT_TRUE(beat) << beat.error().message;
    EXPECT_EQ(beat->status, "recording");
    // The details are given out of order to show that they are sent sorted by byte value: Z comes
    // before a, and a before lost_segment_count. The empty value is sent, not skipped.
    ASSERT_TRUE(http.report_incident(recording, "tauri_capture_data_loss", { { "lost_segment_count", "1" }, { "Z", "" }, { "a", "2" } }));
    ASSERT_TRUE(http.stop(recording, client_id, 3));
    auto manifest = http.fetch_segment_manifest_status(recording);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->recording_status, "stopping");
    ASSERT_TRUE(http.cancel(recording, client_id));

    struct Expected {
        char const* method;
        std::string path;
        std::string body;
    };
    // The rows follow the order of the calls above, since the log is matched by position.
    std::vector<Expected> expected = {
        { "POST", "/api/v3/recordings/rec-1/heartbeat/", R"({"client_instance_id":"client-1"})" },
        { "POST", "/api/v3/recordings/rec-1/incidents/", R"({"source":"tauri","code":"tauri_capture_data_loss","details":{"Z":"","a":"2","lost_segment_count":"1"}})" },
        { "POST", "/api/v3/recordings/rec-1/stop/", R"({"client_instance_id":"client-1","segment_count":3})" },
        { "GET", "/api/v3/recordings/rec-1/segments/status/", "" },
        { "POST", "/api/v3/recordings/rec-1/cancel/", R"({"client_instance_id":"client-1"})" },
    };
    auto log = s_fake->log();
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(log[i]["method"], expected[i].method);
        EXPECT_EQ(log[i]["path"], expected[i].path);
        // Comparing hashes makes the body match byte for byte, including key order and the lack of
        // spaces; a parsed comparison would let those differ.
        EXPECT_EQ(log[i]["bodySha256"], sha256_hex(expected[i].body));
        EXPECT_EQ(FakeService::raw_headers(log[i]), service_headers(expected[i].body.size()));
    }
    // The fake service's own checks must agree that the requests were well formed.
    EXPECT_EQ(s_fake->violations().size(), 0u);
}

TEST_F(DeliveryHttpTest, UploadSendsThePayloadWithExactlyTheNamedHeaders)
{
    struct Case {
        char const* name;
        Json named;
        Pairs sent; // between Host and Content-Length
    };
    std::vector<Case> cases = {
        { "one content type", Json { { "Content-Type", "application/octet-stream" } }, { { "Content-Type", "application/octet-stream" } } },
        { "none at all", Json::object(), {} },
        { "sorted by name", Json { { "x-b", "2" }, { "Content-Type", "audio/L16" }, { "a-first", "1" } },
            { { "Content-Type", "audio/L16" }, { "a-first", "1" }, { "x-b", "2" } } },
    };
    std::string payload = pcm(320000, '\x07');
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        // Sets which headers the service names in its upload-url answer; the client has to send
        // these and add none of its own choosing.
        s_fake->configure({ { "uploadHeaders", c.named } });
        auto http = client();
        auto uploaded = http.upload_segment(recording, client_id, 4, sha256_hex(payload), payload);
        ASSERT_TRUE(uploaded) << uploaded.error().message;
        auto state = s_fake->recording(recording);
        // Segment 4 is confirmed alone, without 0 to 3, so uploads may arrive in any order of
        // index.
        EXPECT_EQ(state["confirmed_segment_indexes"], Json::array({ 4 }));
        EXPECT_EQ(state["segments"][0]["sha256"], sha256_hex(payload));
        auto storage = entries("storage");
        ASSERT_EQ(storage.size(), 1u);
        // Only Host and Content-Length surround the named headers. The session token, desktop
        // version and Accept header of service requests must not reach the storage URL, so an
        // extra header there fails the test.
        Pairs expected = { { "Host", fmt::format("localhost:{}", s_fake->port()) } };
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        expected.emplace_back("Content-Length", "320000");
        EXPECT_EQ(FakeService::raw_headers(storage[0]), expected);
        EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
        // The same description is sent before and after the upload, so both requests must state
        // the same size and checksum.
        auto metadata = Json { { "client_instance_id", client_id }, { "segment_index", 4 }, { "byte_size", 320000 }, { "checksum_sha256", sha256_hex(payload) } };
        EXPECT_EQ(entries("upload-url")[0]["json"], metadata);
        EXPECT_EQ(entries("complete")[0]["json"], metadata);
    }
}

TEST_F(DeliveryHttpTest, FailedServiceAnswersAreClassified)
{
    struct Case {
        char const* name;
        Json action;
        recording_shared::HttpErrorKind kind;
        // Empty when the answer fails to parse; then only the start of the message is checked,
        // because the rest is the parser's text.
        std::string message;
    };
    auto status = [](int code, Json body) { return Json { { "status", code }, { "json", std::move(body) } }; };
    auto text = [](int code, std::string body) { return Json { { "status", code }, { "text", std::move(body) } }; };
    // The status picks the kind, and the closed code matters only with 409: with 503 it stays
    // Server. The text is the body's message, else its code, else the status line. A body with a
    // field of the wrong type is dropped whole, so code 5 also loses the valid message beside it.
    // 299 counts as success, so its text fails as JSON instead.
    std::vector<Case> cases = {
        { "401 revokes", status(401, { { "code", "not_authenticated" } }), recording_shared::HttpErrorKind::Unauthenticated, "Native delivery session is no longer authenticated." },
        { "403", status(403, { { "message", "Forbidden here." } }), recording_shared::HttpErrorKind::Forbidden, "Forbidden here." },
        { "429", text(429, ""), recording_shared::HttpErrorKind::RateLimited, "Native delivery request failed with 429 Too Many Requests." },
        { "500", text(500, "oops"), recording_shared::HttpErrorKind::Server, "Native delivery request failed with 500 Internal Server Error." },
        { "503 with the closed code", status(503, { { "code", "recording_segments_closed" } }), recording_shared::HttpErrorKind::Server, "recording_segments_closed" },
        { "408", text(408, ""), recording_shared::HttpErrorKind::Network, "Native delivery request failed with 408 Request Timeout." },
        { "409 closed code only", status(409, { { "code", "recording_segments_closed" } }), recording_shared::HttpErrorKind::Terminal, "recording_segments_closed" },
        { "409 message wins", status(409, { { "code", "recording_segments_closed" }, { "message", "Closed." } }), recording_shared::HttpErrorKind::Terminal, "Closed." },
        { "409 other code", status(409, { { "code", "conflict" } }), recording_shared::HttpErrorKind::Other, "conflict" },
        { "404 not json", text(404, "<html>nope</html>"), recording_shared::HttpErrorKind::Other, "Native delivery request failed with 404 Not Found." },
        { "400 nulls", status(400, { { "code", nullptr }, { "message", nullptr } }), recording_shared::HttpErrorKind::Other, "Native delivery request failed with 400 Bad Request." },
        { "400 unreadable body", status(400, { { "code", 5 }, { "message", "ignored" } }), recording_shared::HttpErrorKind::Other, "Native delivery request failed with 400 Bad Request." },
        { "302 is not followed", Json { { "status", 302 }, { "headers", { { "location", "https://example.com/" } } }, { "text", "" } }, HttpErrorKind::Other,
            "Native delivery request failed with 302 Found." },
        { "299 unusual success", text(299, "not json"), recording_shared::HttpErrorKind::Other, "" },
        { "an echoed token is scrubbed", status(400, { { "message", fmt::format("Bad token {}.", token) } }), recording_shared::HttpErrorKind::Other, "Bad token [redacted]." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        // Needed for each row because the 401 row ends the lease, and a client built on it would
        // be refused before sending.
        install(token);
        s_fake->fault({ { "match", { { "endpoint", "heartbeat" } } }, { "action", c.action } });
        auto http = client();
        auto beat = http.heartbeat(recording, client_id);
        ASSERT_FALSE(beat);
        EXPECT_EQ(to_string(beat.error().kind), to_string(c.kind)) << beat.error().message;
        if (!c.message.empty())
            EXPECT_EQ(beat.error().message, c.message);
        else
            EXPECT_TRUE(beat.error().message.starts_with("Native delivery response JSON parse failed: ")) << beat.error().message;
        // Only a 401 ends the lease. A 403 or a server error leaves the credentials usable for the
        // next attempt.
        EXPECT_EQ(http.config().lease.is_active(), c.kind != recording_shared::HttpErrorKind::Unauthenticated);
        // One request per call: the client neither retries nor follows the redirect by itself.
        EXPECT_EQ(entries("heartbeat").size(), 1u);
    }
}

TEST_F(DeliveryHttpTest, TransportFailuresAreNetworkErrors)
{
    struct Case {
        char const* name;
        Json action;
    };
    // In the last two rows the status is 200, yet the result is still a network error: one body is
    // cut after 5 bytes, the other is 2 MiB against the 1 MiB limit set in client().
    std::vector<Case> cases = {
        { "stall past the time-out", { { "stall", true } } },
        { "connection reset", { { "reset", true } } },
        { "truncated answer", { { "status", 200 }, { "text", R"({"status":"recording"})" }, { "truncateAfterBytes", 5 } } },
        { "oversized answer", { { "status", 200 }, { "bodyBytes", 2 * 1024 * 1024 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        s_fake->fault({ { "match", { { "endpoint", "status" } } }, { "action", c.action } });
        auto began = std::chrono::steady_clock::now();
        // A short time-out ends the stalled request quickly. The 15-second bound below would fail
        // if the client ignored this value and used the helper's default.
        auto http = client(std::chrono::milliseconds(800));
        auto manifest = http.fetch_segment_manifest_status(recording);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(to_string(manifest.error().kind), "Network");
        EXPECT_TRUE(manifest.error().message.starts_with("Native delivery network error: ")) << manifest.error().message;
        expect_clean(manifest.error().message);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
        // A transport failure says nothing about the credentials, so the lease must survive it.
        EXPECT_TRUE(http.config().lease.is_active());
    }
    // The default differs from the 15 seconds the helper passes, so no request above exercises it.
    EXPECT_EQ(ClientOptions {}.timeout, std::chrono::seconds(30));
}

TEST_F(DeliveryHttpTest, SuccessAnswersAreReadStrictly)
{
    struct Case {
        char const* name;
        std::string body;
        // Two levels: the outer one is empty when the whole answer must be rejected, the inner one
        // when the answer is valid but the recording has no closing time. An absent key and a null
        // both give the inner empty value.
        std::optional<std::optional<std::string>> closed_at; // none: unreadable
        std::vector<std::uint64_t> confirmed;
    };
    // Unknown keys such as x are ignored, but known ones are held to their type: 1.0 is refused as
    // an index although its value is whole, and a repeated key is refused rather than letting one
    // of the two win.
    std::vector<Case> cases = {
        { "closed time absent", R"({"recording_status":"recording","confirmed_segment_indexes":[0,2]})", std::optional<std::string> {}, { 0, 2 } },
        { "closed time null", R"({"recording_status":"stopping","audio_segments_closed_at":null,"confirmed_segment_indexes":[]})", std::optional<std::string> {}, {} },
        { "closed time set", R"({"recording_status":"completed","audio_segments_closed_at":"2026-01-01T00:00:00Z","confirmed_segment_indexes":[1],"x":1})",
            std::optional<std::string> { "2026-01-01T00:00:00Z" }, { 1 } },
        { "indexes missing", R"({"recording_status":"recording"})", std::nullopt, {} },
        { "negative index", R"({"recording_status":"recording","confirmed_segment_indexes":[-1]})", std::nullopt, {} },
        { "float index", R"({"recording_status":"recording","confirmed_segment_indexes":[1.0]})", std::nullopt, {} },
        { "repeated key", R"({"recording_status":"a","recording_status":"b","confirmed_segment_indexes":[]})", std::nullopt, {} },
        { "closed time a number", R"({"recording_status":"a","audio_segments_closed_at":5,"confirmed_segment_indexes":[]})", std::nullopt, {} },
        { "not an object", R"([])", std::nullopt, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        s_fake->fault({ { "match", { { "endpoint", "status" } } }, { "action", { { "status", 200 }, { "text", c.body } } } });
        auto manifest = client().fetch_segment_manifest_status(recording);
        if (!c.closed_at) {
            ASSERT_FALSE(manifest);
            // The kind is Other, not Network: the answer arrived complete but its content can't be
            // used.
            EXPECT_EQ(to_string(manifest.error().kind), "Other");
            EXPECT_TRUE(manifest.error().message.starts_with("Native delivery response JSON parse failed: ")) << manifest.error().message;
            continue;
        }
        ASSERT_TRUE(manifest) << manifest.error().message;
        EXPECT_EQ(manifest->audio_segments_closed_at, *c.closed_at);
        EXPECT_EQ(manifest->confirmed_segment_indexes, c.confirmed);
    }
}

TEST_F(DeliveryHttpTest, AfterA401NoRequestCarriesTheOldToken)
{
    // Covers a 401 scripted for one heartbeat and one the service gives because it no longer
    // accepts the token. The scripted one applies once, so the heartbeat with the renewed token at
    // the end gets a normal answer.
    for (bool by_the_service : { false, true }) {
        SCOPED_TRACE(by_the_service ? "token revoked by the service" : "scripted 401");
        fresh_service();
        install(token);
        if (by_the_service)
            s_fake->call("POST", "auth", Json { { "revoke", Json::array({ token }) } });
        else
            s_fake->fault({ { "match", { { "endpoint", "heartbeat" } } }, { "times", 1 }, { "action", { { "status", 401 }, { "json", Json::object() } } } });
        auto http = client();
        // Copied before the 401, to show that a revocation seen by one client also stops the
        // others that share its lease.
        auto copy = http;
        auto beat = http.heartbeat(recording, client_id);
        ASSERT_FALSE(beat);
        EXPECT_EQ(to_string(beat.error().kind), "Unauthenticated");
        // The 401 reaches the manager through the lease, so the rest of the program sees that
        // delivery is no longer configured.
        EXPECT_FALSE(status(manager)->configured);

        std::string const revoked = "Native delivery credentials have been revoked.";
        expect_error(copy.stop(recording, client_id, 1), recording_shared::HttpErrorKind::Credentials, revoked);
        expect_error(copy.upload_segment(recording, client_id, 0, sha256_hex("ab"), "ab"), recording_shared::HttpErrorKind::Credentials, revoked);
        auto manifest = copy.fetch_segment_manifest_status(recording);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error().message, revoked);
        // Only the first heartbeat is in the log; the three calls on the copy failed before
        // anything was sent.
        EXPECT_EQ(s_fake->log().size(), 1u);

        // New credentials bring a new lease, so a client made after this works again.
        install("tok-SECRET-0123456789-renewed");
        ASSERT_TRUE(client().heartbeat(recording, client_id));
        EXPECT_EQ(s_fake->violations().size(), 0u) << s_fake->violations().dump();
    }
}

// The storage answer's body isn't read for a code: a 409 with the closed code is Other here, while
// the same answer from the service is Terminal. A 401 gives the kind Unauthenticated but concerns
// the presigned URL, not the session, so the lease stays active.
TEST_F(DeliveryHttpTest, PresignedFailuresAreClassifiedByStatusAloneAndNeverRevoke)
{
    struct Case {
        char const* name;
        Json action;
        recording_shared::HttpErrorKind kind;
        std::string message;
    };
    std::vector<Case> cases = {
        { "401", { { "status", 401 }, { "text", "" } }, recording_shared::HttpErrorKind::Unauthenticated, "Audio segment S3 upload failed with 401 Unauthorized." },
        { "403 expired", { { "status", 403 }, { "text", "Request has expired" } }, recording_shared::HttpErrorKind::Forbidden, "Audio segment S3 upload failed with 403 Forbidden." },
        { "409 with the closed code", { { "status", 409 }, { "json", { { "code", "recording_segments_closed" } } } }, recording_shared::HttpErrorKind::Other,
            "Audio segment S3 upload failed with 409 Conflict." },
        { "429", { { "status", 429 }, { "text", "" } }, recording_shared::HttpErrorKind::RateLimited, "Audio segment S3 upload failed with 429 Too Many Requests." },
        { "503", { { "status", 503 }, { "text", "" } }, recording_shared::HttpErrorKind::Server, "Audio segment S3 upload failed with 503 Service Unavailable." },
        { "408", { { "status", 408 }, { "text", "" } }, recording_shared::HttpErrorKind::Network, "Audio segment S3 upload failed with 408 Request Timeout." },
        { "redirect not followed", { { "status", 307 }, { "headers", { { "location", "https://example.com/elsewhere" } } }, { "text", "" } },
            recording_shared::HttpErrorKind::Other, "Audio segment S3 upload failed with 307 Temporary Redirect." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        s_fake->fault({ { "match", { { "endpoint", "storage" } } }, { "action", c.action } });
        auto http = client();
        expect_error(http.upload_segment(recording, client_id, 0, sha256_hex("abcd"), "abcd"), c.kind, c.message);
        EXPECT_TRUE(http.config().lease.is_active());
        EXPECT_EQ(entries("storage").size(), 1u);
        // The complete request must not follow a failed upload, or the service would be told of
        // bytes that storage doesn't hold.
        EXPECT_EQ(entries("complete").size(), 0u);
        EXPECT_EQ(s_fake->log().size(), 2u); // upload-url and the upload, nothing followed
    }
}

TEST_F(DeliveryHttpTest, UnusableUploadTargetsAreRefusedBeforeSending)
{
    testing::TempDir dir;
    // A path that doesn't exist yet. The file URL below points to it, so a client that accepted
    // that scheme for a PUT would create the file.
    auto planted = dir.path() / "planted";
    struct Case {
        char const* name;
        Json answer;
        std::string message_start;
    };
    // Builds an upload-url answer, leaving out each field passed as null. This lets a row test an
    // absent field apart from one with a bad value.
    auto target = [](Json url, Json method, Json headers) {
        Json answer = Json::object();
        if (!url.is_null())
            answer["upload_url"] = std::move(url);
        if (!method.is_null())
            answer["method"] = std::move(method);
        if (!headers.is_null())
            answer["headers"] = std::move(headers);
        return answer;
    };
    // Wrongly typed or absent fields fail as a JSON parse error; values that parse but can't be
    // used get a text naming the part at fault. The line feed in the last row would otherwise
    // start a second header, x-injected, in the upload request.
    std::vector<Case> cases = {
        { "file url", target("file://" + planted.string() + "?X-Nuvra-Signature=abc", "PUT", Json::object()), "Invalid presigned upload URL: " },
        { "ftp url", target("ftp://127.0.0.1/x", "PUT", Json::object()), "Invalid presigned upload URL: " },
        { "plain http to a remote host", target("http://example.com/x", "PUT", Json::object()), "Invalid presigned upload URL: " },
        { "headers missing", target("https://localhost/x", "PUT", nullptr), "Native delivery response JSON parse failed: " },
        { "header value not a string", target("https://localhost/x", "PUT", Json { { "a", 1 } }), "Native delivery response JSON parse failed: " },
        { "method missing", target("https://localhost/x", nullptr, Json::object()), "Native delivery response JSON parse failed: " },
        { "bad method", target("https://localhost/x", "PU T", Json::object()), "Invalid presigned upload method: " },
        { "bad header name", target("https://localhost/x", "PUT", Json { { "bad name", "v" } }), "Invalid presigned header name: " },
        { "bad header value", target("https://localhost/x", "PUT", Json { { "x-a", "v\nx-injected: 1" } }), "Invalid presigned header value: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        s_fake->fault({ { "match", { { "endpoint", "upload-url" } } }, { "action", { { "status", 200 }, { "json", c.answer } } } });
        auto http = client();
        auto uploaded = http.upload_segment(recording, client_id, 0, sha256_hex("abcd"), "abcd");
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(to_string(uploaded.error().kind), "Other");
        EXPECT_TRUE(uploaded.error().message.starts_with(c.message_start)) << uploaded.error().message;
        expect_clean(uploaded.error().message);
        // Only the upload-url request is logged, so the target was refused before any payload was
        // sent.
        EXPECT_EQ(s_fake->log().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(planted));
    }
}

TEST_F(DeliveryHttpTest, UnsendableCredentialsSendNothing)
{
    struct Case {
        char const* name;
        std::string token;
        std::string version;
        std::string message_start;
    };
    // The second row passes a length of 22, the 21 visible characters plus the zero byte. Without
    // it the string would end before that byte and the token would be a valid one.
    std::vector<Case> cases = {
        { "line feed in token", "tok-SECRET-0123456789\nx-injected: 1", version, "Invalid session token header: " },
        { "nul in token", std::string("tok-SECRET-0123456789\0", 22), version, "Invalid session token header: " },
        { "control byte in version", token, "0.5\x01", "Invalid desktop version header: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        // configure accepts these values; they are refused when a request is about to be built,
        // which is why the error comes from heartbeat.
        ASSERT_TRUE(configure(manager, { s_fake->origin(), c.token, c.version }));
        auto http = client();
        auto beat = http.heartbeat(recording, client_id);
        ASSERT_FALSE(beat);
        EXPECT_EQ(to_string(beat.error().kind), "Credentials");
        EXPECT_TRUE(beat.error().message.starts_with(c.message_start)) << beat.error().message;
        expect_clean(beat.error().message);
        EXPECT_TRUE(s_fake->log().empty());
    }
}

TEST_F(DeliveryHttpTest, RevocationDuringARequestDropsItsAnswer)
{
    for (char const* endpoint : { "storage", "heartbeat" }) {
        SCOPED_TRACE(endpoint);
        fresh_service();
        install(token);
        s_fake->fault({ { "match", { { "endpoint", endpoint } } }, { "action", { { "delayMs", 1500 } } } });
        auto http = client();
        // Sign out once the service holds the request, before it answers.
        std::thread sign_out([this, endpoint] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The deadline lets the thread finish even if the request never shows up; otherwise
            // join would wait forever.
            while (entries(endpoint).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(clear(manager));
        });
        // Starts as a success. A heartbeat that returns an answer leaves it so, and expect_error
        // then fails the test.
        std::expected<void, recording_shared::HttpError> result;
        if (std::string_view(endpoint) == "storage") {
            result = http.upload_segment(recording, client_id, 0, sha256_hex("abcd"), "abcd");
        } else {
            auto beat = http.heartbeat(recording, client_id);
            if (!beat)
                result = std::unexpected(beat.error());
        }
        // Joined before the checks so that the sign-out has finished and the thread no longer uses
        // the fixture.
        sign_out.join();
        expect_error(result, recording_shared::HttpErrorKind::Credentials, "Native delivery credentials have been revoked.");
        EXPECT_EQ(entries(endpoint).size(), 1u);
        // For the storage case the upload itself was received, but the lease is checked again
        // before the next step, so complete isn't sent.
        EXPECT_EQ(entries("complete").size(), 0u);
    }
}

TEST_F(DeliveryHttpTest, AFailedCompleteIsUploadedAgainAndConfirmedOnce)
{
    // The fault applies to the first complete only, so the second upload can go through.
    s_fake->fault({ { "match", { { "endpoint", "complete" } } }, { "times", 1 }, { "when", "after" }, { "action", { { "status", 503 }, { "text", "" } } } });
    auto http = client();
    std::string payload = pcm(1000);
    expect_error(http.upload_segment(recording, client_id, 0, sha256_hex(payload), payload), recording_shared::HttpErrorKind::Server,
        "Native delivery request failed with 503 Service Unavailable.");
    // The caller has to repeat the whole call: one call makes one attempt, and the repeat asks for
    // a new URL and sends the bytes again. The service then counts two uploads for index 0 but
    // lists it once as confirmed.
    ASSERT_TRUE(http.upload_segment(recording, client_id, 0, sha256_hex(payload), payload));
    auto state = s_fake->recording(recording);
    EXPECT_EQ(state["confirmed_segment_indexes"], Json::array({ 0 }));
    EXPECT_EQ(state["upload_counts"]["0"], 2);
    auto storage = entries("storage");
    ASSERT_EQ(storage.size(), 2u);
    EXPECT_NE(storage[0]["path"], storage[1]["path"]); // a new presigned URL each time
}

TEST_F(DeliveryHttpTest, ClientCreationFailsWithItsOwnText)
{
    // A certificate file that doesn't exist makes creation fail, so the error comes from create
    // and not from a first request.
    auto made = HttpClient::create(manager_copy(), { std::chrono::seconds(1), 1024, support::http::Settings { "/nonexistent/ca.pem" } });
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Native delivery HTTP client creation failed: ")) << made.error();
}

TEST_F(DeliveryHttpTest, UploadsToAClosedRecordingAreTerminal)
{
    // Closes the recording on the service directly, as if it had ended elsewhere.
    s_fake->call("PATCH", fmt::format("recordings/{}", recording), Json { { "audio_segments_closed_at", "2026-01-01T00:00:00Z" }, { "status", "completed" } });
    auto http = client();
    auto uploaded = http.upload_segment(recording, client_id, 0, sha256_hex("ab"), "ab");
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(to_string(uploaded.error().kind), "Terminal");
    // The refusal comes before the storage step, so no audio is sent for a closed recording.
    // Terminal sets this apart from errors such as Server or Network, which later attempts may get
    // past.
    EXPECT_EQ(entries("storage").size(), 0u);
}

}
}
