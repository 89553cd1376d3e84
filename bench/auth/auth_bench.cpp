// Figures for the session store and the sign-in: keyring latency against a private
// gnome-keyring, RS256 verification, native sign-in overhead against the loopback fake
// provider (browser included, but it is in-process), cancellation latency, and file
// descriptors and memory over many attempts. Prints figures; asserts nothing.

#include "../lib/figures.hpp"
#include "google_oauth/fake_identity_provider.hpp"
#include "google_oauth/id_token.hpp"
#include "google_oauth/main_pump.hpp"
#include "google_oauth/plugin.hpp"
#include "platform/linux/keyring_libsecret.hpp"
#include "platform/keyring_session.hpp"
#include "session_credentials/session_store.hpp"
#include "test_support/fake_app.hpp"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <vector>

using namespace nuvra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy of the samples. The percentile index is q * n cut down to a whole number and
// clamped to the last element: 200 samples at 0.95 give index 190. At least one sample is needed
// for back().
void report(char const* name, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    std::printf("%-42s n=%4zu  p50 %8.3f ms  p95 %8.3f ms  max %8.3f ms\n", name, samples.size(), at(0.5), at(0.95),
        samples.back());
}

// Counts the entries of /proc/self/fd, less "." and "..". The descriptor opendir itself holds is
// included, but equally in every reading, so a difference between two readings is unaffected.
int open_fds()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count - 2;
}

void keyring_figures()
{
    auto* session = testing::SecretServiceSession::get();
    // Without a private secret service the keyring figures are left out with the reason printed,
    // and the other groups still run.
    if (!session) {
        std::printf("keyring: skipped (%s)\n", testing::SecretServiceSession::why().c_str());
        return;
    }
    std::string const origin = "https://api.nuvra.example";
    session_credentials::SessionStore store(session_credentials::ApprovedOrigins { origin },
        std::make_shared<platform::linux_keyring::SecretServiceKeyring>());
    // Timed apart from the loop because this first access also pays for connecting; among the
    // later loads it would only distort the maximum.
    auto first = Clock::now();
    (void)store.load(origin);
    std::printf("%-42s %8.3f ms\n", "keyring first load (connect + session)", ms(Clock::now() - first));
    std::vector<double> stores, loads;
    // Each round writes a different token and reads it back. The middle time stamp ends the store
    // and starts the load, so nothing between the two goes uncounted.
    for (int i = 0; i < 200; ++i) {
        auto a = Clock::now();
        (void)store.store(origin, "token-" + std::to_string(i));
        auto b = Clock::now();
        (void)store.load(origin);
        auto c = Clock::now();
        stores.push_back(ms(b - a));
        loads.push_back(ms(c - b));
    }
    report("keyring store", stores);
    report("keyring load", loads);
    (void)store.store(origin, std::nullopt);
}

void verify_figures()
{
    auto const& key = google_oauth::testing::FakeIdentityProvider::shared_key();
    // The public key goes through JSON text and the parser, so verification works on a key set in
    // the form a provider would publish.
    auto keys = google_oauth::Jwks::parse(support::json::dump(google_oauth::testing::jwks_of({ key.jwk() })));
    google_oauth::testing::Json claims = google_oauth::testing::Json::object();
    claims["iss"] = "https://accounts.google.com";
    claims["aud"] = "c.apps.googleusercontent.com";
    // Expiry in seconds since 1970, which falls in the year 2096, so the token does not run out as
    // the benchmark ages.
    claims["exp"] = 4'000'000'000;
    claims["nonce"] = "n";
    // Signed once, outside the loop: the samples contain verification only. Audience, issuer and
    // nonce repeat the values expected below, so the full successful path is timed.
    auto token = key.token(key.header(), claims);
    std::vector<double> samples;
    for (int i = 0; i < 2000; ++i) {
        auto a = Clock::now();
        auto ok = google_oauth::verify_id_token(token, *keys, { "https://accounts.google.com", "c.apps.googleusercontent.com", "n", 1 });
        samples.push_back(ms(Clock::now() - a));
        if (!ok)
            std::printf("verification failed!\n");
    }
    report("RS256 ID-token verification", samples);
}

// One complete sign-in setup in a single process. Member order matters: client comes before idp
// and app before main_loop, which are built from them, and plugin comes last so that it is
// destroyed first. The open_url callback holds this, so a Harness must not be copied or moved.
struct Harness {
    std::string client = "123456789012-benchclient0123456789abcdefgh.apps.googleusercontent.com";
    google_oauth::testing::FakeIdentityProvider idp { client };
    google_oauth::testing::FakeBrowser browser;
    testing::FakeApp app;
    google_oauth::testing::MainPump main_loop { app };
    host::Plugin plugin;

    Harness()
    {
        google_oauth::Settings settings;
        settings.approved_origins = session_credentials::ApprovedOrigins { "https://api.nuvra.example" };
        settings.client_id = client;
        settings.client_secret = "bench-secret";
        // All four addresses point at the in-process provider, so no request of the flow needs the
        // real service.
        settings.endpoints = { idp.issuer(), idp.origin() + "/auth", idp.origin() + "/token", idp.origin() + "/certs" };
        google_oauth::Services services;
        services.open_url = [this](std::string const& url) { return browser.open(url); };
        services.focus_main_window = []() -> std::expected<void, std::string> { return {}; };
        plugin = *google_oauth::init(settings, services);
        (void)plugin.setup(app);
    }

    // The attempt id ties start, wait and cancel together. Only start needs the origin, client and
    // callback page; the other two send the id alone.
    host::Json args(std::string const& id, bool start)
    {
        host::Json a = host::Json::object();
        a["attemptId"] = id;
        if (start) {
            a["apiOrigin"] = "https://api.nuvra.example";
            a["clientId"] = client;
            a["callbackPage"] = { { "locale", "en" }, { "title", "Return to Nuvra" }, { "message", "Close this tab." } };
        }
        return a;
    }

    // Sends one command to the plugin and blocks until its probe returns. The optional is empty
    // when no reply came, which the caller has to check before reading it.
    std::optional<host::Reply> call(std::string name, host::Json a)
    {
        testing::CallProbe probe;
        plugin.handle(probe.make(std::move(name), host::Payload(std::move(a))), app);
        return probe.wait();
    }
};

// Gives each number its own id in the form of a version 4 UUID: 7 becomes
// 00000000-0000-4000-8000-000000000007. That is 24 fixed characters and 12 digits, plus the
// terminator, hence 37 bytes. The loops below use separate number ranges, so no id is used twice.
std::string attempt_id(int i)
{
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

void sign_in_figures()
{
    Harness h;
    std::vector<double> flows;
    for (int i = 0; i < 50; ++i) {
        auto a = Clock::now();
        h.call("google_oauth_start", h.args(attempt_id(i), true));
        auto reply = h.call("google_oauth_wait", h.args(attempt_id(i), false));
        // The sample ends with the answer to wait; joining the browser comes later and is not
        // counted.
        flows.push_back(ms(Clock::now() - a));
        if (!reply || !std::holds_alternative<host::ReplyJson>(*reply))
            std::printf("sign-in %d failed\n", i);
        h.browser.join();
    }
    report("whole sign-in on loopback (fake browser)", flows);

    // With a browser that does not follow the address, the attempt stays open and there is a
    // pending wait to cancel.
    h.browser.set_mode(google_oauth::testing::FakeBrowser::Mode::Ignore);
    std::vector<double> cancels;
    for (int i = 100; i < 150; ++i) {
        h.call("google_oauth_start", h.args(attempt_id(i), true));
        // The wait needs a probe of its own, because h.call would block here and the cancel could
        // not be sent.
        auto probe = std::make_shared<testing::CallProbe>();
        h.plugin.handle(probe->make("google_oauth_wait", host::Payload(h.args(attempt_id(i), false))), h.app);
        // Gives the wait time to become pending before it is cancelled. The pause lies before the
        // time stamp, so it is not part of the sample.
        std::this_thread::sleep_for(20ms);
        auto a = Clock::now();
        h.call("google_oauth_cancel", h.args(attempt_id(i), false));
        probe->wait();
        cancels.push_back(ms(Clock::now() - a));
    }
    report("cancel to wait answered", cancels);

    // Many attempts of every ending: descriptors and memory must stay flat.
    h.browser.set_mode(google_oauth::testing::FakeBrowser::Mode::Follow);
    // Taken after the two earlier measurements, so what the first attempts set up once is already
    // in the baseline and only growth per attempt shows.
    int fds_before = open_fds();
    long rss_before = nuvra::bench::rss_kib();
    for (int i = 1000; i < 1500; ++i) {
        // A fresh script per attempt puts the previous ending back to the default. The remainder
        // picks the case: 1000 is a denial, 1001 a wrong nonce, 1002 a success, and so on.
        google_oauth::testing::IdpScript s;
        if (i % 3 == 1)
            s.redirect = google_oauth::testing::IdpScript::Redirect::Error;
        if (i % 3 == 2)
            s.token = google_oauth::testing::IdpScript::Token::WrongNonce;
        h.idp.script(s);
        h.call("google_oauth_start", h.args(attempt_id(i), true));
        h.call("google_oauth_wait", h.args(attempt_id(i), false));
        h.browser.join();
    }
    // Leaves time for the last attempt's sockets and threads to go before the second reading.
    std::this_thread::sleep_for(100ms);
    std::printf("%-42s fds %d -> %d, RSS %ld -> %ld KiB\n", "500 attempts (success, denial, bad nonce)", fds_before,
        open_fds(), rss_before, nuvra::bench::rss_kib());
}

}

int main()
{
    keyring_figures();
    verify_figures();
    sign_in_figures();
    return 0;
}
