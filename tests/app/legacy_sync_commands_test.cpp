// The legacy path's sync configuration and worker commands as the page reaches them:
// through the command table's argument reading, the registered bodies and the managed
// states, answering the wire forms.
#include "app/command_fixture.hpp"

#include <gtest/gtest.h>

using namespace nuvra;

namespace {

using Json = app::Json;

struct LegacySyncCommands : nuvra::testing::CommandTableFixture { };

TEST_F(LegacySyncCommands, configure_status_clear_answer_the_snapshot_and_never_the_token)
{
    auto configured = send("recording_native_sync_configure",
        Json { { "config", { { "api_base_url", "https://localhost:8443//" }, { "session_token", "secret-token" }, { "desktop_version", "0.5.2" } } } });
    ASSERT_TRUE(configured.is_object()) << configured.dump();
    EXPECT_EQ(configured["configured"], true);
    EXPECT_EQ(configured["api_base_url"], "https://localhost:8443");
    EXPECT_EQ(configured.dump().find("secret-token"), std::string::npos);
    std::vector<std::string> keys;
    for (auto const& [key, value] : configured.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "configured", "api_base_url", "desktop_version", "session_token_present", "configured_at_epoch_ms" }));
    // The array form of the record, and a refusal as bare text.
    auto refused = send("recording_native_sync_configure", Json { { "config", Json::array({ "ftp://x", "t", "1" }) } });
    EXPECT_EQ(refused, (Json { { "error", "Native recording sync requires an absolute HTTP(S) API base URL." } }));
    EXPECT_EQ(send("recording_native_sync_status")["api_base_url"], "https://localhost:8443") << "a refusal changes nothing";
    // The other path's slot is another state.
    EXPECT_EQ(send("audio_v3_delivery_status")["configured"], false);
    EXPECT_EQ(send("recording_native_sync_clear")["configured"], false);
    EXPECT_EQ(send("recording_native_sync_status")["configured"], false);
}

TEST_F(LegacySyncCommands, the_worker_commands_and_a_flush_answer_their_records)
{
    EXPECT_EQ(send("recording_native_sync_worker_flush_once"), (Json { { "error", "Native recording sync is not configured." } }));
    auto started = send("recording_native_sync_worker_start");
    ASSERT_TRUE(started.is_object()) << started.dump();
    EXPECT_EQ(started["active"], true);
    EXPECT_EQ(send("recording_native_sync_worker_start")["active"], true) << "a second start finds it running";
    auto stopped = send("recording_native_sync_worker_stop");
    EXPECT_EQ(stopped["stop_requested"], true);
    EXPECT_TRUE(send("recording_native_sync_worker_status").contains("last_result"));
    // An empty store needs no request: the pass answers its eleven counters.
    ASSERT_EQ(send("recording_native_sync_configure",
                  Json { { "config", { { "api_base_url", "https://127.0.0.1:9" }, { "session_token", "t" }, { "desktop_version", "0.5.2" } } } })["configured"],
        true);
    auto summary = send("recording_native_sync_worker_flush_once");
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    EXPECT_EQ(summary.size(), 11u);
    EXPECT_EQ(summary["scanned_recording_count"], 0);
}

}
