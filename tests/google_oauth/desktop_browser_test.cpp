// A sign-in through the desktop's real URL launcher: GIO picks the default handler for
// the scheme from mimeapps.list, which here is a .desktop entry running curl as the
// browser (it follows the provider's redirect to the loopback listener like a browser).

#include "google_oauth/fake_identity_provider.hpp"
#include "test_support/skips.hpp"
#include "google_oauth/main_pump.hpp"
#include "google_oauth/plugin.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace nuvra::google_oauth {
namespace {

using namespace std::chrono_literals;
using host::Json;

// Given to the provider, the plugin settings and the start request alike; the provider puts it in
// the aud and azp claims of the ID token it mints.
std::string const kClientId = "123456789012-desktopbrowsertest0123456789.apps.googleusercontent.com";

// Makes the missing parent directories first, because an ofstream does not create them. The
// temporary stream closes at the end of its statement, so the text is flushed before anything
// launched later reads it.
void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A file that does not exist reads as an empty string, so a browser that never ran shows up as a
// failed expectation and not as an exception.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Installed as the plugin's open_url service. ADD_FAILURE marks the test as failed here, whatever
// the plugin then does with the returned error.
std::expected<void, std::string> launch_default(std::string const& url)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // Copied before g_clear_error frees the GError that owns the text.
        std::string message = error ? error->message : "no handler";
        g_clear_error(&error);
        ADD_FAILURE() << "the launcher failed: " << message;
        return std::unexpected(message);
    }
    return {};
}

TEST(DesktopBrowser, SignInThroughTheDefaultHandler)
{
    if (access("/usr/bin/curl", X_OK) != 0)
        NUVRA_SKIP_ONLY_IF_ALLOWED("curl", "curl is not installed");
    nuvra::testing::TempDir root("nuvra-browser");
    auto const& dir = root.path();
    // GLib caches these directories on first use, so the variables must be set before GIO looks up
    // a handler. Pointing XDG_DATA_DIRS at the same folder keeps the machine's own desktop entries
    // out of the lookup.
    nuvra::testing::ScopedEnv home("HOME", dir.c_str());
    nuvra::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    nuvra::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "share").c_str());
    nuvra::testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "share").c_str());
    // With -L curl saves the headers of every response in turn, but only the final body. The exit
    // status is written after curl ends, so "done" appears only when the other two files are
    // complete.
    write_file(dir / "fake-browser.sh",
        "#!/bin/sh\n"
        "curl -sS -L --max-time 10 -D '"
            + (dir / "headers").string() + "' -o '" + (dir / "page").string()
            + "' \"$1\"\n"
              "echo $? > '"
            + (dir / "done").string() + "'\n");
    write_file(dir / "share/applications/nuvra-fake-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=/bin/sh " + (dir / "fake-browser.sh").string()
            + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    // Names the desktop entry by its file name under share/applications. The provider below runs
    // without TLS, so the http line is the one used.
    write_file(dir / "config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=nuvra-fake-browser.desktop\n"
        "x-scheme-handler/https=nuvra-fake-browser.desktop\n");

    // Declared before the app and the plugin, so it is destroyed after them and can still answer
    // while they shut down.
    testing::FakeIdentityProvider idp(kClientId);
    nuvra::testing::FakeApp app;
    testing::MainPump main_loop(app);
    Settings settings;
    settings.approved_origins = session_credentials::ApprovedOrigins { "https://api.nuvra.example" };
    settings.client_id = kClientId;
    settings.client_secret = "desktop-browser-test-secret";
    settings.endpoints = { idp.issuer(), idp.origin() + "/auth", idp.origin() + "/token", idp.origin() + "/certs" };
    Services services;
    services.open_url = launch_default;
    services.focus_main_window = []() -> std::expected<void, std::string> { return {}; };
    auto plugin = init(settings, services);
    ASSERT_TRUE(plugin.has_value());
    ASSERT_TRUE(plugin->setup(app).has_value());
    // Whatever fails below, the attempt is cancelled before the app (and its pool) goes.
    struct CancelAtExit {
        host::Plugin& plugin;
        host::AppHandle& app;
        // Declared after the plugin and the app, so it is destroyed before them and both
        // references are still valid, even when an ASSERT returns early.
        ~CancelAtExit() { plugin.on_event({ host::RunEventKind::Exit, {}, {} }, app); }
    } cancel_at_exit { *plugin, app };

    std::string const attempt = "5d0c8a51-1f2e-4b7a-9c3d-6e5f4a3b2c1d";
    Json start = Json::object();
    start["attemptId"] = attempt;
    start["apiOrigin"] = "https://api.nuvra.example";
    start["clientId"] = kClientId;
    start["callbackPage"] = { { "locale", "fr" }, { "title", "Retour à Nuvra" }, { "message", "Vous pouvez fermer cet onglet." } };
    nuvra::testing::CallProbe started;
    plugin->handle(started.make("google_oauth_start", host::Payload(start)), app);
    // The start reply is awaited first, since the wait call refers to the same attempt by its id.
    ASSERT_TRUE(started.wait().has_value());
    nuvra::testing::CallProbe waited;
    Json wait = Json::object();
    wait["attemptId"] = attempt;
    plugin->handle(waited.make("google_oauth_wait", host::Payload(wait)), app);
    // Longer than curl's own limit of 10 seconds, so a stuck browser gives up before this wait
    // does.
    auto reply = waited.wait(15s);
    ASSERT_TRUE(reply.has_value());
    auto const* identity = std::get_if<host::ReplyJson>(&*reply);
    ASSERT_NE(identity, nullptr) << std::get<host::ReplyError>(*reply).value.dump();
    EXPECT_EQ(identity->value.value("idToken", ""), idp.record().id_token);
    // The slash, plus signs and space must survive both the redirect query and the token form.
    EXPECT_EQ(idp.record().token_form["code"], "4/0Ab+c/d e");

    // The sign-in may complete before curl has written its files, so allow up to 500 × 10 ms = 5 s
    // for them.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "done"); ++i)
        std::this_thread::sleep_for(10ms);
    auto headers = read_file(dir / "headers");
    EXPECT_EQ(read_file(dir / "done"), "0\n") << "curl's exit status; headers seen:\n"
                                              << headers;
    // The header file holds the provider's redirect first and the listener's answer last, so the
    // last status line starts the block to check.
    auto at = headers.rfind("HTTP/");
    ASSERT_NE(at, std::string::npos) << headers;
    auto last = headers.substr(at);
    EXPECT_EQ(last.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << headers;
    EXPECT_NE(last.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                        "form-action 'none'; frame-ancestors 'none'\r\n"),
        std::string::npos);
    auto page = read_file(dir / "page");
    // Both values come from callbackPage in the start request, which shows that the page was built
    // for this attempt.
    EXPECT_NE(page.find("<html lang=\"fr\">"), std::string::npos);
    EXPECT_NE(page.find("<h1>Retour à Nuvra</h1>"), std::string::npos);
}

}
}
