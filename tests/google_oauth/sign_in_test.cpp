// Whole sign-ins through the "google-oauth" namespace, called with the JSON the page
// sends, against a fake identity provider and a fake browser on loopback.

#include "google_oauth/attempt.hpp"
#include "google_oauth/fake_identity_provider.hpp"
#include "google_oauth/main_pump.hpp"
#include "google_oauth/plugin.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace nuvra::google_oauth {
namespace {

using namespace std::chrono_literals;
using host::Json;
using testing::FakeBrowser;
using testing::FakeIdentityProvider;
using testing::IdpScript;

// The client id must end in this suffix and equal the one in the settings, and the attempt id must
// keep its hyphens; StartRefusals shows what happens otherwise.
std::string const kClientId = "123456789012-fakeclientfortests0123456789ab.apps.googleusercontent.com";
std::string const kSecret = "GOCSPX-test-secret-not-real-0123456";
std::string const kOrigin = "https://api.nuvra.example";
std::string const kAttempt = "0b6f3d1e-8a4c-4f7e-9d2b-5c1a7e3f9b40";

// A reply flattened for comparison: value holds the result when ok is true and the error value
// when it is false.
struct Answer {
    bool ok;
    Json value;
};

// Page texts that the start command accepts. Refusal tests copy this object and spoil one field.
Json page_json()
{
    Json page = Json::object();
    page["locale"] = "en";
    page["title"] = "Return to Nuvra";
    page["message"] = "You can close this tab and return to the Nuvra app to continue signing in.";
    return page;
}

// The defaults form a valid call, so a test passes just the argument it wants to be different.
Json start_args(std::string attempt = kAttempt, std::string origin = kOrigin, std::string client = kClientId,
    Json page = page_json())
{
    Json args = Json::object();
    args["attemptId"] = attempt;
    args["apiOrigin"] = origin;
    args["clientId"] = client;
    args["callbackPage"] = page;
    return args;
}

Json id_args(std::string attempt = kAttempt)
{
    Json args = Json::object();
    args["attemptId"] = attempt;
    return args;
}

// Runs the plugin as the host would: commands go in through handle(), main-thread work is run by
// the pump, and the replies are collected by probes. The provider and browser are fakes that
// record what reached them, so a test can check both the reply and the traffic behind it. One
// fixture holds one app with one attempt slot, and its counters add up over several sign-ins in a
// test.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override { make_plugin(); }
    void TearDown() override
    {
        // Exit cancels an attempt that the test left running; only then is the browser waited for.
        plugin.on_event({ host::RunEventKind::Exit, {}, {} }, app);
        browser.join();
    }

    // With a provider of its own the plugin uses the production HTTP client (its own time
    // limit, TLS verified against `roots` or the system's store).
    void make_plugin(std::chrono::milliseconds attempt_limit = 10s, std::chrono::milliseconds request_timeout = 2s,
        FakeIdentityProvider* own_provider = nullptr, std::optional<std::string> roots = std::nullopt)
    {
        // The endpoints below all come from this one provider, so a test that passes its own
        // leaves the fixture's idp without traffic.
        auto& provider = own_provider ? *own_provider : idp;
        Settings settings;
        settings.approved_origins = session_credentials::ApprovedOrigins { kOrigin, "https://api.dev.nuvra.example",
            "https://api.staging.nuvra.example" };
        settings.client_id = kClientId;
        settings.client_secret = kSecret;
        settings.endpoints = { provider.issuer(), provider.origin() + "/auth", provider.origin() + "/token", provider.origin() + "/certs" };
        settings.attempt_limit = attempt_limit;
        settings.ca_file = std::move(roots);
        Services services;
        // The flag is read when the browser is about to open, so a test can set it after the
        // plugin has been made.
        services.open_url = [this](std::string const& url) -> std::expected<void, std::string> {
            if (browser_broken)
                return std::unexpected(std::string("no browser"));
            return browser.open(url);
        };
        services.focus_main_window = [this]() -> std::expected<void, std::string> {
            ++focus_count;
            return {};
        };
        // Only this client takes request_timeout. With a provider of its own the factory in
        // Services stays as it is and the argument has no effect.
        if (!own_provider)
            services.make_client = [request_timeout] { return make_curl_client({ std::nullopt, request_timeout }); };
        // Short limits keep tests quick when a connection has to run into its read or write limit.
        services.listener_limits = { 300ms, 300ms };
        auto made = init(settings, services);
        ASSERT_TRUE(made.has_value());
        plugin = std::move(*made);
        // SetUp has already registered the state when a test calls make_plugin again, so setup
        // runs once per app and only the plugin object is replaced.
        if (!app.state<GoogleOAuth>()) {
            ASSERT_TRUE(plugin.setup(app).has_value());
        }
    }

    // Sends a command and blocks until its reply. A missing reply becomes an error value with a
    // placeholder text, so a comparison fails visibly instead of reading an empty optional.
    Answer call(std::string name, Json args, std::chrono::milliseconds limit = 10s)
    {
        nuvra::testing::CallProbe probe;
        plugin.handle(probe.make(std::move(name), host::Payload(std::move(args))), app);
        auto reply = probe.wait(limit);
        if (!reply)
            return { false, Json("<no reply>") };
        if (auto* ok = std::get_if<host::ReplyJson>(&*reply))
            return { true, ok->value };
        return { false, std::get<host::ReplyError>(*reply).value };
    }

    // Starts the wait without blocking on it.
    std::shared_ptr<nuvra::testing::CallProbe> begin_wait(std::string attempt = kAttempt)
    {
        auto probe = std::make_shared<nuvra::testing::CallProbe>();
        plugin.handle(probe->make("google_oauth_wait", host::Payload(id_args(attempt))), app);
        return probe;
    }

    // The same mapping as in call(), for a reply that a test collected itself from a probe.
    static Answer result(std::optional<host::Reply> const& reply)
    {
        if (!reply)
            return { false, Json("<no reply>") };
        if (auto* ok = std::get_if<host::ReplyJson>(&*reply))
            return { true, ok->value };
        return { false, std::get<host::ReplyError>(*reply).value };
    }

    // A successful start replies null and says nothing about the outcome. Failures after that
    // point, such as network_error or browser_unavailable, come back as the reply to the wait
    // command.
    Answer sign_in()
    {
        auto started = call("google_oauth_start", start_args());
        EXPECT_TRUE(started.ok) << started.value.dump();
        EXPECT_EQ(started.value, Json(nullptr));
        return call("google_oauth_wait", id_args());
    }

    // Focus requests are posted to main: waits until the pump has run `expected` of them,
    // then a moment more, in which an unexpected further one would show.
    int focused(int expected)
    {
        auto const until = std::chrono::steady_clock::now() + 20s;
        // With an expected count of 0 this loop ends at once and only the 20 ms pause below
        // remains, which is how a test shows that no focus was requested.
        while (focus_count.load() < expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(20ms);
        return focus_count.load();
    }

    // Members are destroyed from the bottom up, and the order matters: the pump joins its thread
    // before app goes, and the browser and focus_count that posted tasks may use outlive both.
    FakeIdentityProvider idp { kClientId };
    FakeBrowser browser;
    std::atomic<bool> browser_broken { false };
    // Atomic because the pump's thread raises it while the test thread reads it.
    std::atomic<int> focus_count { 0 };
    nuvra::testing::FakeApp app;
    testing::MainPump main_loop { app };
    host::Plugin plugin;
};

TEST_F(SignInTest, SucceedsAfterAFaviconRequestAndChecksEverythingOnTheWay)
{
    nuvra::testing::LogCapture logs;
    auto answer = sign_in();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // A copy taken after the answer, when the provider has already issued the ID token and seen
    // all its requests.
    auto record = idp.record();
    Json expected = Json::object();
    expected["clientId"] = kClientId;
    expected["idToken"] = record.id_token;
    // The dumped texts are compared so that the order of the keys counts as well as their values.
    EXPECT_EQ(support::json::dump(answer.value), support::json::dump(expected)) << "{clientId, idToken}, in that order";
    EXPECT_EQ(focused(1), 1);

    EXPECT_TRUE(record.pkce_ok) << "S256 challenge, same redirect URI, the client's id";
    EXPECT_FALSE(record.token_had_basic_auth);
    EXPECT_EQ(record.token_form["client_secret"], kSecret) << "the secret travels in the form body";
    // The slash, plus and space are the characters that URL and form encoding change. A plus
    // turned into a space, or a code encoded twice, would show here.
    EXPECT_EQ(record.token_form["code"], "4/0Ab+c/d e") << "the code arrives decoded";
    EXPECT_EQ(record.auth_params["scope"], "openid email");
    EXPECT_EQ(record.auth_params["prompt"], "select_account");
    EXPECT_EQ(record.auth_params["response_type"], "code");
    EXPECT_EQ(record.paths, (std::vector<std::string> { "/certs", "/auth", "/token" })) << "the key set comes first";

    // The browser may still be reading its page when the sign-in has been answered, so it is
    // joined before its answers are looked at.
    browser.join();
    EXPECT_EQ(testing::status_line(browser.favicon_answer()), "HTTP/1.1 400 Bad Request");
    auto page = browser.callback_answer();
    EXPECT_EQ(testing::status_line(page), "HTTP/1.1 200 OK");
    for (auto const* header : { "\r\nCache-Control: no-store\r\n", "\r\nReferrer-Policy: no-referrer\r\n",
             "\r\nX-Content-Type-Options: nosniff\r\n", "\r\nConnection: close\r\n" })
        EXPECT_NE(page.find(header), std::string::npos) << header;
    // The two escaped bytes are the UTF-8 form of a middle dot, which separates the page's title
    // from the app name.
    EXPECT_NE(page.find("<title>Return to Nuvra \xc2\xb7 Nuvra</title>"), std::string::npos);

    // Nothing secret in any log line or in the page.
    auto secrets = { record.token_form["code"], record.token_form["code_verifier"], record.auth_params["state"],
        record.auth_params["nonce"], record.id_token, kSecret, std::string("ya29.fake-access-token") };
    for (auto const& secret : secrets) {
        // An empty string would be found at position 0 of any text, so a value that was not
        // recorded stops the test here with a clear cause.
        ASSERT_FALSE(secret.empty());
        for (auto const& message : logs.messages())
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        EXPECT_EQ(page.find(secret), std::string::npos);
    }
}

TEST_F(SignInTest, OutcomesAndLoggedReasons)
{
    // The outcome is what the page receives, the warning what the log keeps: the page gets a
    // coarse word, while the phase and reason stay in the log. The last field is false for the
    // key-set rows, because the key set is fetched before the browser opens.
    struct Case {
        char const* name;
        IdpScript script;
        char const* outcome;
        char const* warning; // nullptr: none
        bool browser_opened = true;
    };
    // Applies one change to a fresh script, so a row names only what differs from a sign-in that
    // works.
    auto script = [](auto change) {
        IdpScript s;
        change(s);
        return s;
    };
    Case const cases[] = {
        { "user declined", script([](IdpScript& s) {
             s.redirect = IdpScript::Redirect::Error;
             // Free text from the provider can contain personal data. The expected warning holds
             // the error code alone, and since the whole line is compared, added text would fail
             // the row.
             s.error_description = "Jane Doe <jane@example.org> chose not to continue";
         }),
            "provider_denied", "Google sign-in failed: phase=authorization reason=access_denied" },
        { "provider error that is not a code", script([](IdpScript& s) {
             s.redirect = IdpScript::Redirect::Error;
             // An error value that does not look like a code is replaced by a fixed reason instead
             // of being copied into the log.
             s.error = "Jane Doe declined";
         }),
            "provider_denied", "Google sign-in failed: phase=authorization reason=unrecognized_provider_error" },
        { "wrong nonce", script([](IdpScript& s) { s.token = IdpScript::Token::WrongNonce; }), "provider_invalid",
            "Google sign-in failed: phase=claims_verification reason=invalid_nonce" },
        { "expired token", script([](IdpScript& s) { s.token = IdpScript::Token::Expired; }), "provider_invalid",
            "Google sign-in failed: phase=claims_verification reason=expired" },
        { "bad signature", script([](IdpScript& s) { s.token = IdpScript::Token::BadSignature; }),
            "provider_invalid", "Google sign-in failed: phase=claims_verification reason=invalid_signature" },
        { "no id_token", script([](IdpScript& s) { s.token = IdpScript::Token::NoIdToken; }), "provider_invalid",
            "Google sign-in failed: phase=token_response reason=missing_id_token" },
        { "invalid_grant", script([](IdpScript& s) {
             s.token = IdpScript::Token::Raw;
             // A well-formed OAuth error: its error field becomes the logged reason and the
             // description is dropped.
             s.raw_body = R"({"error":"invalid_grant","error_description":"Bad Request"})";
         }),
            "provider_invalid", "Google sign-in failed: phase=token_exchange reason=invalid_grant" },
        { "secret missing", script([](IdpScript& s) {
             s.token = IdpScript::Token::Raw;
             // Here the error code is the general invalid_request; the description is what leads
             // to the more telling reason client_secret_missing.
             s.raw_body = R"({"error":"invalid_request","error_description":"client_secret is missing."})";
         }),
            "provider_invalid", "Google sign-in failed: phase=token_exchange reason=client_secret_missing" },
        { "redirect from the token endpoint", script([](IdpScript& s) {
             s.token = IdpScript::Token::Raw;
             // A redirect is reported as an unexpected response and ends the attempt, unlike the
             // HTML error page below, whose reason is invalid_token_response.
             s.raw_status = 302;
             s.raw_content_type = "";
         }),
            "provider_invalid", "Google sign-in failed: phase=token_exchange reason=unexpected_token_response" },
        { "server error page", script([](IdpScript& s) {
             s.token = IdpScript::Token::Raw;
             s.raw_status = 500;
             s.raw_content_type = "text/html";
             s.raw_body = "<h1>down</h1>";
         }),
            "provider_invalid", "Google sign-in failed: phase=token_exchange reason=invalid_token_response" },
        { "key set unavailable", script([](IdpScript& s) { s.jwks_status = 503; }), "network_error",
            "Google sign-in failed: phase=key_set reason=status_503", false },
        { "key set as a web page", script([](IdpScript& s) { s.jwks_content_type = "text/html; charset=utf-8"; }),
            "network_error", "Google sign-in failed: phase=key_set reason=content_type_refused type=text/html", false },
        { "malformed key set", script([](IdpScript& s) { s.jwks_body = R"({"keys":5})"; }), "network_error",
            "Google sign-in failed: phase=key_set reason=malformed_key_set (no keys array)", false },
    };
    // The fixture lives through all rows, so the focus count accumulates: after the third row it
    // must be 3. The opened URLs are compared as a difference for the same reason.
    int expected_focus = 0;
    for (auto const& c : cases) {
        nuvra::testing::LogCapture logs;
        idp.script(c.script);
        auto urls_before = browser.urls().size();
        // Every row uses the same attempt id. That works because the wait of the row before has
        // been answered, which leaves the slot free.
        auto answer = sign_in();
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.value, Json(c.outcome)) << c.name;
        auto warnings = logs.messages(spdlog::level::warn);
        // Equality with a one-element list also rules out a second warning for the same failure.
        if (c.warning)
            EXPECT_EQ(warnings, std::vector<std::string> { c.warning }) << c.name;
        else
            EXPECT_TRUE(warnings.empty()) << c.name;
        EXPECT_EQ(browser.urls().size() - urls_before, c.browser_opened ? 1U : 0U) << c.name;
        ++expected_focus;
        EXPECT_EQ(focused(expected_focus), expected_focus) << "every finished attempt brings the window forward: " << c.name;
        // Lets the browser finish with this row before the next one changes the provider's script.
        browser.join();
    }
}

TEST_F(SignInTest, KeySetMediaTypes)
{
    // Both JSON types are accepted, in any letter case and with a charset parameter with or
    // without a space. The text/html row in the test above is the refused counterpart.
    for (auto const* type : { "application/jwk-set+json", "application/jwk-set+json; charset=utf-8", "Application/JSON",
             "application/json;charset=UTF-8" }) {
        nuvra::testing::LogCapture logs;
        IdpScript s;
        s.jwks_content_type = type;
        idp.script(s);
        auto answer = sign_in();
        EXPECT_TRUE(answer.ok) << type << ": " << answer.value.dump();
        EXPECT_TRUE(logs.messages(spdlog::level::warn).empty()) << type;
        browser.join();
    }
}

TEST_F(SignInTest, OverTlsWithTheProductionClientOnlyAgainstTrustedRoots)
{
    auto const& tls = testing::TestTls::shared();
    FakeIdentityProvider secure { kClientId, &tls };
    ASSERT_TRUE(secure.origin().starts_with("https://127.0.0.1:"));
    // The browser calls the provider's authorization page over TLS as well, so it needs the same
    // roots as the plugin.
    browser.set_ca_file(tls.ca_file());

    // Trusted through the settings: the whole flow runs over TLS and ends signed in.
    make_plugin(10s, 2s, &secure, tls.ca_file());
    auto answer = sign_in();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["idToken"], secure.record().id_token);
    EXPECT_TRUE(secure.record().pkce_ok);
    EXPECT_EQ(secure.record().paths, (std::vector<std::string> { "/certs", "/auth", "/token" }));
    // Each of the three requests makes its own TLS session.
    EXPECT_EQ(secure.tls_sessions(), 3) << "key set, browser, token request";
    browser.join();
    EXPECT_EQ(testing::status_line(browser.callback_answer()), "HTTP/1.1 200 OK");

    // The same provider without its roots: the key set cannot be fetched, so the attempt
    // ends before the browser opens and no request reaches the provider.
    make_plugin(10s, 2s, &secure, std::nullopt);
    // The first sign-in already opened a URL, so the count is compared with this value and not
    // with zero.
    auto opened = browser.urls().size();
    EXPECT_EQ(sign_in().value, Json("network_error"));
    EXPECT_EQ(browser.urls().size(), opened);
    // Still the three sessions from before: the plugin rejected the certificate, so no further
    // session was established and no path was added.
    EXPECT_EQ(secure.tls_sessions(), 3);
    EXPECT_EQ(secure.record().paths.size(), 3U);
}

TEST_F(SignInTest, SlowKeySetEndsBeforeTheBrowserOpens)
{
    // The request limit of 200 ms runs out before the 1 s delay of the key set, and far before the
    // 10 s of the attempt. That is why the outcome is network_error and not timeout.
    make_plugin(10s, 200ms);
    IdpScript s;
    s.jwks_delay = 1s;
    idp.script(s);
    auto answer = sign_in();
    EXPECT_EQ(answer.value, Json("network_error"));
    EXPECT_TRUE(browser.urls().empty());
}

TEST_F(SignInTest, BrowserThatCannotOpen)
{
    // The plugin from SetUp is used as it is, since it looks at the flag only when it opens the
    // URL.
    browser_broken = true;
    EXPECT_EQ(sign_in().value, Json("browser_unavailable"));
}

TEST_F(SignInTest, WrongStateKeepsWaitingUntilTheTimeLimitThenFocuses)
{
    // Long enough for the key set, the browser and the refused callback, yet short enough to wait
    // out in a test.
    make_plugin(1500ms);
    IdpScript s;
    s.redirect = IdpScript::Redirect::WrongState;
    idp.script(s);
    auto began = Clock::now();
    auto answer = sign_in();
    // The listener ends in the same way on a deadline and on a cancel; the page still gets a
    // separate word for each.
    EXPECT_EQ(answer.value, Json("timeout"));
    EXPECT_GE(Clock::now() - began, 1400ms);
    EXPECT_EQ(focused(1), 1);
    browser.join();
    EXPECT_EQ(testing::status_line(browser.callback_answer()), "HTTP/1.1 400 Bad Request");
    // The callback with the wrong state was refused at the listener, so its code was not
    // exchanged.
    EXPECT_EQ(idp.record().token_requests, 0);
}

TEST_F(SignInTest, CancelWhileWaitingAnswersAtOnceWithoutFocus)
{
    // In this mode no redirect arrives, so the attempt stays pending until something else ends it.
    browser.set_mode(FakeBrowser::Mode::Ignore);
    ASSERT_TRUE(call("google_oauth_start", start_args()).ok);
    auto waiting = begin_wait();
    // Lets the attempt get past the key set and into its wait for the redirect before it is
    // cancelled.
    std::this_thread::sleep_for(100ms);
    auto began = Clock::now();
    EXPECT_EQ(call("google_oauth_cancel", id_args()).value, Json(nullptr));
    auto reply = waiting->wait(1s);
    EXPECT_LT(Clock::now() - began, 100ms);
    EXPECT_EQ(result(reply).value, Json("cancelled"));
    // The cancel came from the page, so the window is not brought forward, unlike after a failure
    // or a timeout.
    EXPECT_EQ(focused(0), 0);
}

TEST_F(SignInTest, CancelDuringTheTokenRequestDropsIt)
{
    IdpScript s;
    // The provider takes the token request but holds back its answer, which leaves the attempt
    // inside the HTTP call.
    s.token = IdpScript::Token::Stall;
    idp.script(s);
    ASSERT_TRUE(call("google_oauth_start", start_args()).ok);
    auto waiting = begin_wait();
    // Polls for up to 2 s until the provider has seen the request. Cancelling earlier would test
    // the wait for the redirect instead.
    for (int i = 0; i < 200 && idp.record().token_requests == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(idp.record().token_requests, 1);
    auto began = Clock::now();
    call("google_oauth_cancel", id_args());
    auto reply = waiting->wait(1s);
    // Far below the 2 s request limit, so the cancel itself must have ended the call.
    EXPECT_LT(Clock::now() - began, 100ms);
    EXPECT_EQ(result(reply).value, Json("cancelled"));
    // The provider notices the closed connection on its own side a little later, so this is polled
    // for up to 1 s instead of being checked once.
    for (int i = 0; i < 100 && !idp.record().token_connection_dropped; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(idp.record().token_connection_dropped);
}

TEST_F(SignInTest, OneAttemptAtATime)
{
    browser.set_mode(FakeBrowser::Mode::Ignore);
    ASSERT_TRUE(call("google_oauth_start", start_args()).ok);
    std::string const other = "1b6f3d1e-8a4c-4f7e-9d2b-5c1a7e3f9b41";
    EXPECT_EQ(call("google_oauth_start", start_args(other)).value, Json("busy"));
    EXPECT_EQ(call("google_oauth_wait", id_args(other)).value, Json("cancelled")) << "not the stored attempt";
    EXPECT_EQ(call("google_oauth_cancel", id_args(other)).value, Json(nullptr)) << "unknown ids are not an error";

    // Cancelled but never waited for: finished, so a new start replaces it.
    call("google_oauth_cancel", id_args());
    // A cancel only asks the attempt to end, and it may still hold the slot for a moment. Busy is
    // therefore accepted for up to 1 s, and any other refusal fails the test.
    for (int i = 0; i < 100; ++i) {
        auto answer = call("google_oauth_start", start_args(other));
        if (answer.ok)
            break;
        ASSERT_EQ(answer.value, Json("busy"));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(call("google_oauth_wait", id_args()).value, Json("cancelled")) << "the old attempt is gone";
    auto waiting = begin_wait(other);
    // An attempt has one waiter. The second call is answered at once, while the first stays
    // pending until the cancel below ends it.
    EXPECT_EQ(call("google_oauth_wait", id_args(other)).value, Json("cancelled")) << "a second wait";
    call("google_oauth_cancel", id_args(other));
    EXPECT_EQ(result(waiting->wait(1s)).value, Json("cancelled"));
}

TEST_F(SignInTest, ANewPageStartsAgainAtOnceAndTheOldPagesWaitEnds)
{
    browser.set_mode(FakeBrowser::Mode::Ignore);
    ASSERT_TRUE(call("google_oauth_start", start_args()).ok);
    auto waiting = begin_wait();
    std::string const other = "1b6f3d1e-8a4c-4f7e-9d2b-5c1a7e3f9b41";
    // Shows that the slot is really taken, so that the successful start further down is due to the
    // page change.
    ASSERT_EQ(call("google_oauth_start", start_args(other)).value, Json("busy"));

    // Unlike after a cancel command, the next start has to succeed at the first try, without the
    // retry loop of the test above.
    app.state<GoogleOAuth>()->page_replaced(); // what the host does when a page is committed
    EXPECT_EQ(result(waiting->wait(1s)).value, Json("cancelled"));
    EXPECT_TRUE(call("google_oauth_start", start_args(other)).ok) << "no busy after a reload";
    EXPECT_EQ(call("google_oauth_wait", id_args()).value, Json("cancelled")) << "the old attempt is gone";
    auto second = begin_wait(other);
    call("google_oauth_cancel", id_args(other));
    EXPECT_EQ(result(second->wait(1s)).value, Json("cancelled"));
}

TEST_F(SignInTest, WindowDestroyedCancelsPendingAndLaterWaits)
{
    browser.set_mode(FakeBrowser::Mode::Ignore);
    ASSERT_TRUE(call("google_oauth_start", start_args()).ok);
    auto waiting = begin_wait();
    // Only the window labelled main counts. The probe is asked again below, so a wait that runs
    // out here does not use up the later reply.
    plugin.on_event({ host::RunEventKind::WindowDestroyed, "other", {} }, app);
    EXPECT_FALSE(waiting->wait(100ms).has_value()) << "another window does not matter";
    auto began = Clock::now();
    plugin.on_event({ host::RunEventKind::WindowDestroyed, "main", {} }, app);
    EXPECT_EQ(result(waiting->wait(1s)).value, Json("cancelled"));
    EXPECT_LT(Clock::now() - began, 100ms);
    // A wait that arrives after the window has gone gets the same answer as the one that was
    // pending.
    EXPECT_EQ(call("google_oauth_wait", id_args()).value, Json("cancelled"));
    EXPECT_TRUE(call("google_oauth_start", start_args()).ok) << "the slot is free again";
}

TEST_F(SignInTest, StartRefusals)
{
    nuvra::testing::LogCapture logs;
    Json long_title = page_json();
    long_title["title"] = std::string(257, 't');
    Json german = page_json();
    german["locale"] = "de";
    Json line_feed = page_json();
    line_feed["message"] = "a\nb";
    struct Case {
        char const* name;
        Json args;
    };
    // Each row spoils one argument of an otherwise valid call, so a refusal can be traced to that
    // argument.
    Case const cases[] = {
        { "origin with a slash", start_args(kAttempt, kOrigin + "/") },
        { "unapproved origin", start_args(kAttempt, "https://evil.example") },
        { "foreign client suffix", start_args(kAttempt, kOrigin, "123.apps.example.com") },
        { "attempt id without hyphens", start_args("0b6f3d1e8a4c4f7e9d2b5c1a7e3f9b40") },
        { "german page", start_args(kAttempt, kOrigin, kClientId, german) },
        { "title of 257 bytes", start_args(kAttempt, kOrigin, kClientId, long_title) },
        { "message with a line feed", start_args(kAttempt, kOrigin, kClientId, line_feed) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call("google_oauth_start", c.args).value, Json("invalid_configuration")) << c.name;
    // Malformed arguments are refused without a warning; the well-formed but different client id
    // below is the case that is logged.
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());

    // The suffix is right, so the format check passes and the comparison with the client id from
    // the settings is what refuses it.
    auto other_client = start_args(kAttempt, kOrigin, "999-other.apps.googleusercontent.com");
    EXPECT_EQ(call("google_oauth_start", other_client).value, Json("invalid_configuration"));
    EXPECT_EQ(logs.messages(spdlog::level::warn),
        std::vector<std::string> { "Google sign-in failed: phase=configuration reason=desktop_client_mismatch" });

    Json missing = start_args();
    // A missing key fails while the arguments are read, before any check of their values, so the
    // reply is a descriptive text and not one of the outcome words.
    missing.erase("callbackPage");
    EXPECT_EQ(call("google_oauth_start", missing).value,
        Json("invalid args `callbackPage` for command `google_oauth_start`: command google_oauth_start missing required "
             "key callbackPage"));
    // Holds for all refusals above: they happen before the key set is requested and before a
    // browser opens.
    EXPECT_TRUE(browser.urls().empty());
    EXPECT_TRUE(idp.record().paths.empty());
}

TEST_F(SignInTest, PoisonedStateIsNativeUnavailable)
{
    auto state = app.state<GoogleOAuth>();
    ASSERT_NE(state, nullptr) << "setup registers the managed state";
    // From here on the stored attempt cannot be used. The three commands must report that as an
    // ordinary error reply instead of throwing or hanging.
    state->attempt.poison();
    EXPECT_EQ(call("google_oauth_start", start_args()).value, Json("native_unavailable"));
    EXPECT_EQ(call("google_oauth_wait", id_args()).value, Json("native_unavailable"));
    EXPECT_EQ(call("google_oauth_cancel", id_args()).value, Json("native_unavailable"));
    // Captured only from this point, so the list holds just what the Exit event logs. Exit cannot
    // cancel the attempt in this state, yet it returns normally; TearDown sends it once more.
    nuvra::testing::LogCapture logs;
    plugin.on_event({ host::RunEventKind::Exit, {}, {} }, app);
    EXPECT_EQ(logs.messages(), std::vector<std::string> { "Google sign-in shutdown cancellation was unavailable." });
}

}
}
