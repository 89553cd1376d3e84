// The updater namespaces as the page calls them: check → {rid, version, …}, download with a
// channel of Started/Progress/Finished events → the verified bytes' rid, install → null, and
// the handle rules (unknown rids, bytes spent by an install, resources|close).

#include "support/http_fake_service.hpp"
#include "test_support/fake_app.hpp"
#include "updater/plugin.hpp"
#include "updater/release_fixture.hpp"

#include <gtest/gtest.h>

namespace nuvra::updater {
namespace {

using host::Json;

// Publishes a signed 0.6.0 archive, sets the plugins up as version 0.5.2 and calls their commands
// as named calls with JSON arguments. The executable to be replaced is an ordinary file in the
// fake app's data folder, so an install can be checked by reading it back.
class UpdaterPluginTest : public testing::FakeServiceTest {
public:
    void SetUp() override
    {
        FakeServiceTest::SetUp();
        key = testing::TestKey::generate(keys.path(), "plugin");
        ASSERT_TRUE(key);
        releases.base_url = s_fake->origin() + "/desktop/releases";
        auto name = std::string("nuvra-desktop_0.6.0_linux-x86_64.tar.gz");
        std::string payload = testing::read_file("/bin/true");
        // The resize gives the payload a fixed size while keeping the start of /bin/true, whose
        // ELF header the tests look for after an install.
        payload.resize(300'000, '\0');
        releases.put(name, testing::gzip(testing::make_tar({ { "nuvra-desktop", '0', payload } })));
        // Signing reads the archive from disk, so it has to come after the put above.
        releases.manifest("0.6.0", name, key->sign(releases.path(name), expected_trusted_comment("0.6.0")));
        s_fake->call("PUT", "releases", Json { { "dir", releases.dir.path().string() } });
        executable = app.data_root.path() / "nuvra-desktop";
        // A content that can't be mistaken for the new binary, so the ELF check proves the
        // replacement.
        testing::write_file(executable, "old");
        Settings settings;
        settings.endpoint = releases.base_url + "/latest.json";
        settings.pubkey_setting = key->setting;
        settings.current_version = "0.5.2";
        settings.executable = executable;
        auto created = init(settings, *support::http::Transport::create(s_fake->settings()));
        ASSERT_TRUE(created) << created.error();
        plugins = std::move(*created);
    }

    // Calls "plugin:<ns>|<command>" and waits for the reply.
    host::Reply call(std::string const& ns, std::string const& command, Json args)
    {
        // The reply may come from another thread, so the probe waits for it. If no plugin carries
        // the given name nothing answers, and the wait ends after 20 seconds with a recorded
        // failure.
        testing::CallProbe probe;
        auto c = probe.make(command, std::move(args), hub);
        for (auto& plugin : plugins)
            if (plugin.name == ns)
                plugin.handle(std::move(c), app);
        auto reply = probe.wait(std::chrono::seconds(20));
        EXPECT_TRUE(reply);
        return reply ? *reply : host::Reply { host::ReplyError { Json("no reply") } };
    }
    // On an error reply this records a failure and returns null. A test for a null answer
    // therefore depends on the check in here to tell success from refusal.
    static Json ok(host::Reply const& reply)
    {
        auto const* value = std::get_if<host::ReplyJson>(&reply);
        EXPECT_TRUE(value) << (std::holds_alternative<host::ReplyError>(reply) ? std::get<host::ReplyError>(reply).value.dump() : "bytes");
        return value ? value->value : Json();
    }
    // A reply that isn't a string error becomes a fixed text, so a search for the expected words
    // fails instead of throwing.
    static std::string error(host::Reply const& reply)
    {
        auto const* value = std::get_if<host::ReplyError>(&reply);
        return value && value->value.is_string() ? value->value.get<std::string>() : std::string("(not an error)");
    }

    testing::TempDir keys { "nuvra-plugin-keys" };
    std::optional<testing::TestKey> key;
    testing::ReleaseDir releases;
    testing::FakeApp app;
    std::shared_ptr<testing::RecordingChannelHub> hub = std::make_shared<testing::RecordingChannelHub>();
    std::vector<host::Plugin> plugins;
    std::filesystem::path executable;
};

TEST_F(UpdaterPluginTest, CheckDownloadInstallOverTheWire)
{
    auto found = ok(call("updater", "check", Json { { "timeout", 15000 } }));
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found["version"], "0.6.0");
    EXPECT_EQ(found["currentVersion"], "0.5.2");
    EXPECT_EQ(found["body"], "Fixes.");
    auto rid = found["rid"].get<std::uint64_t>();

    // The number after the colon is the channel id, which is why the messages below must carry
    // channel 4.
    auto bytes = ok(call("updater", "download", Json { { "rid", rid }, { "onEvent", "__CHANNEL__:4" } }));
    ASSERT_TRUE(bytes.is_number_unsigned());
    // A message without JSON is the end marker; the checks below count from the end of the list
    // and need the complete stream.
    ASSERT_TRUE(hub->wait_for([](auto const& m) { return !m.empty() && !m.back().json; }, std::chrono::seconds(5)));
    auto messages = hub->messages();
    ASSERT_GE(messages.size(), 3u);
    std::uint64_t length = 0;
    std::uint64_t sum = 0;
    // Indexes must run from 0 without gaps. With five messages, 0 is Started, 1 and 2 are
    // Progress, 3 is Finished and 4 is the end marker.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].channel, 4u);
        EXPECT_EQ(messages[i].index, i);
        if (!messages[i].json)
            continue;
        auto event = Json::parse(*messages[i].json);
        if (i == 0) {
            EXPECT_EQ(event["event"], "Started");
            length = event["data"]["contentLength"].get<std::uint64_t>();
        } else if (event["event"] == "Progress") {
            sum += event["data"]["chunkLength"].get<std::uint64_t>();
        } else {
            EXPECT_EQ(event, Json({ { "event", "Finished" } }));
            EXPECT_EQ(i, messages.size() - 2) << "Finished comes last, before the end marker";
        }
    }
    // The chunks must add up to the announced length, and that length must be the size of the
    // compressed archive, not of the binary inside.
    EXPECT_EQ(sum, length);
    EXPECT_EQ(length, std::filesystem::file_size(releases.path("nuvra-desktop_0.6.0_linux-x86_64.tar.gz")));

    // Only verified bytes have handles: the update's own rid is not bytes.
    EXPECT_NE(error(call("updater", "install", Json { { "rid", rid }, { "bytesRid", rid } })).find("no verified download"), std::string::npos);
    // Uses the same rid as the refused call above, so it also shows that a refusal leaves the
    // handles usable.
    EXPECT_TRUE(ok(call("updater", "install", Json { { "rid", rid }, { "bytesRid", bytes } })).is_null());
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    EXPECT_EQ(testing::read_file(executable).substr(0, 4), "\x7f"
                                                           "ELF");
    // Spent: installing again, or closing the spent handles, is refused.
    EXPECT_NE(error(call("updater", "install", Json { { "rid", rid }, { "bytesRid", bytes } })).find("no update has the resource id"), std::string::npos);
    EXPECT_NE(error(call("resources", "close", Json { { "rid", bytes } })).find("no resource has the id"), std::string::npos);
}

// The namespaces run a call through their table's rows: every declared command is handled
// (here refused for its missing members), and a name without a row is not found.
TEST_F(UpdaterPluginTest, EveryDeclaredCommandIsHandled)
{
    auto declared = command_declarations();
    // Adding or removing a command means changing this count.
    ASSERT_EQ(declared.size(), 5u);
    for (auto const& command : declared) {
        if (command.name == "check")
            continue; // answers with a lookup, as CheckDownloadInstallOverTheWire shows
        // An empty object lacks the rid, so the refusal has to come from the command's own
        // argument check.
        auto answer = error(call(std::string(command.ns), std::string(command.name), Json::object()));
        EXPECT_EQ(answer.find("not found"), std::string::npos) << command.ns << "|" << command.name << ": " << answer;
        EXPECT_NE(answer.find("rid"), std::string::npos) << answer;
    }
    EXPECT_NE(error(call("resources", "open", Json::object())).find("Command plugin:resources|open not found"), std::string::npos);
}

TEST_F(UpdaterPluginTest, HandlesAndArguments)
{
    // No timeout is passed here, so the member is optional.
    auto found = ok(call("updater", "check", Json::object()));
    auto rid = found["rid"].get<std::uint64_t>();
    EXPECT_NE(error(call("updater", "download", Json { { "rid", 999 }, { "onEvent", "__CHANNEL__:1" } })).find("no update has the resource id 999"), std::string::npos);
    // The rid is valid in this call, which leaves the channel text as the reason for the refusal.
    EXPECT_NE(error(call("updater", "download", Json { { "rid", rid }, { "onEvent", "nope" } })).find("invalid channel"), std::string::npos);
    EXPECT_NE(error(call("updater", "download", Json { { "onEvent", "__CHANNEL__:1" } })).find("rid"), std::string::npos);
    // Closing gives up the update's handle, and the download that follows is refused like one with
    // an unknown rid.
    EXPECT_TRUE(ok(call("resources", "close", Json { { "rid", rid } })).is_null());
    EXPECT_NE(error(call("updater", "download", Json { { "rid", rid }, { "onEvent", "__CHANNEL__:1" } })).find("no update"), std::string::npos);
    EXPECT_NE(error(call("updater", "nonsense", Json::object())).find("Command plugin:updater|nonsense not found"), std::string::npos);

    // download_and_install composes both.
    auto again = ok(call("updater", "check", Json::object()))["rid"].get<std::uint64_t>();
    // Needs the fresh rid from a second check, as the first one was closed above.
    EXPECT_TRUE(ok(call("updater", "download_and_install", Json { { "rid", again }, { "onEvent", "__CHANNEL__:2" } })).is_null());
    EXPECT_EQ(testing::read_file(executable).substr(0, 4), "\x7f"
                                                           "ELF");
}

}
}
