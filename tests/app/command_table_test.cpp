/*
 * Checks the command table and the definitions behind its rows, without dispatching a call. The
 * table tests walk command_rows(), looking names up with match_command and comparing the generated
 * TypeScript with the checked-in map. The definition tests build CommandDefs at compile time from
 * small sample bodies, then read the row or call run directly with CommandArgs made from that row
 * and a FakeApp. The tests share no fixture, so their order does not matter.
 */
#include "app/command_definition.hpp"
#include "app/command_table.hpp"
#include "app/command_typescript.hpp"
#include "test_support/fake_app.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace nuvra::app;

namespace {

std::string read_text_file(std::filesystem::path const& path)
{
    // Binary mode keeps line endings as they are, so the comparison is byte for byte. A file that
    // cannot be opened reads as empty text, which is why the caller asserts that it exists first.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}

// The checked-in map is the reviewed record of every row (name, mode, parameters in
// reading order, reply, whether the page calls it): a change to any definition shows in it.
TEST(CommandTable, TheCheckedInCommandMapIsCurrent)
{
    auto path = std::filesystem::path(NUVRA_SOURCE_DIR) / kCommandMapPath;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole texts; the message
    // gives the command to run instead.
    EXPECT_TRUE(read_text_file(path) == command_map_typescript())
        << path.string() << " is stale: run `build/nuvra-commands --typescript > " << kCommandMapPath << "`";
}

TEST(CommandTable, EveryNameOnceEachFoundInPublishedOrder)
{
    auto rows = command_rows();
    std::set<std::string_view> names;
    for (auto const& row : rows) {
        names.insert(row.name);
        // Addresses are compared, not names: of two rows sharing a name, at least one would get
        // the other's address back and fail here.
        EXPECT_EQ(match_command(row.name), &row) << row.name;
    }
    EXPECT_EQ(names.size(), rows.size()) << "every name once";
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().name, "dictation_start");
    EXPECT_EQ(rows.back().name, "save_export_document");
}

namespace {

// The parameters are unnamed where only their types matter: each one stands for a different
// notation in the expected list below.
std::expected<std::string, std::string> sample_body(App, State<RecordingPowerManager, "power">, Text<"name"> name, Optional<Text<"note">>,
    Optional<Record<nuvra::audio_v3::microphone_check::V3ClipRecorderStartOptions, "options">>)
{
    return name.value;
}

// Taking a Reply makes the body deferred; the Reply itself is not counted among the row's
// parameters.
void sample_deferred(Reply<void> reply, Channel<"onData", std::string>) { reply({}); }

}

// What a definition declares comes from its body's signature alone.
TEST(CommandDefinition, TheRowIsReadFromTheBodysSignature)
{
    constexpr CommandDef sync = define<"sample_command_name", Mode::Sync, &sample_body>(kNotFromPage);
    std::vector<std::string> params;
    for (auto const& p : sync.row.params)
        params.push_back(param_notation(p));
    EXPECT_EQ(params,
        (std::vector<std::string> { "app", "power=RecordingPowerManager", "name:text", "note:text?", "options:V3ClipRecorderStartOptions?" }));
    EXPECT_EQ(sync.row.reply, ReplyKind::Json);
    EXPECT_FALSE(sync.row.called_by_page);
    // A definition fills one of the two entry points and leaves the other null, depending on
    // whether the body returns its answer or takes a Reply.
    EXPECT_NE(sync.run, nullptr);
    EXPECT_EQ(sync.run_deferred, nullptr);

    constexpr CommandDef deferred = define<"sample_deferred_name", Mode::Async, &sample_deferred>();
    ASSERT_EQ(deferred.row.params.size(), 1u);
    EXPECT_EQ(param_notation(deferred.row.params[0]), "onData:channel");
    EXPECT_EQ(deferred.row.reply, ReplyKind::Null);
    EXPECT_EQ(deferred.row.mode, Mode::Async);
    EXPECT_EQ(deferred.run, nullptr);
    EXPECT_NE(deferred.run_deferred, nullptr);
}

namespace {

// A feature's error value: the adapter sends the text its wire_text makes, and nothing else.
struct SampleRefusal {
    int attempts;
};
std::string wire_text(SampleRefusal const& refusal) { return "Refused after " + std::to_string(refusal.attempts) + " attempts."; }

// The first two bodies share one signature and differ in outcome; the third fails with a plain
// string, which is sent as it stands.
std::expected<bool, SampleRefusal> refusing_body() { return std::unexpected(SampleRefusal { 3 }); }
std::expected<bool, SampleRefusal> granting_body() { return true; }
std::expected<void, std::string> text_refusing_body() { return std::unexpected(std::string("no")); }

}

TEST(CommandDefinition, AnErrorValueIsSentAsItsWireText)
{
    nuvra::testing::FakeApp app;
    constexpr CommandDef refusing = define<"sample_refusing", Mode::Sync, &refusing_body>();
    constexpr CommandDef granting = define<"sample_granting", Mode::Sync, &granting_body>();
    constexpr CommandDef texting = define<"sample_texting", Mode::Sync, &text_refusing_body>();
    EXPECT_EQ(refusing.row.reply, ReplyKind::Json);
    EXPECT_EQ(refusing.row.result, granting.row.result) << "the error type is not part of the reply's type";

    CommandArgs refused(refusing.row, app);
    auto outcome = refusing.run(refused);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Refused after 3 attempts.");

    CommandArgs granted(granting.row, app);
    auto answer = granting.run(granted);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<Json>(*answer), Json(true));

    CommandArgs texted(texting.row, app);
    EXPECT_EQ(texting.run(texted).error(), "no");
}

// A JSON reply's type comes from the body's return type, which must have a wire form: no row
// answers the page untyped, and only JSON rows carry one.
TEST(CommandTable, EveryJsonReplyHasItsType)
{
    // The equality works both ways: a JSON row without a type fails, and so does a null or bytes
    // row that has one.
    for (auto const& row : command_rows())
        EXPECT_EQ(row.result != nullptr, row.reply == ReplyKind::Json) << row.name;
    // The search covers the whole generated text, so a command or member name containing this word
    // would fail too.
    EXPECT_EQ(command_map_typescript().find("unknown"), std::string::npos);
}

TEST(CommandTable, InjectedParametersComeBeforePayloadMembers)
{
    for (auto const& row : command_rows()) {
        // Latches at the first payload parameter. With app, name:text the check passes; with
        // name:text, app it fails at app.
        bool payload_seen = false;
        for (auto const& p : row.params) {
            bool injected = p.kind == ParamKind::App || p.kind == ParamKind::State;
            EXPECT_FALSE(injected && payload_seen) << row.name;
            payload_seen = payload_seen || !injected;
        }
    }
}

TEST(CommandTable, MatchesOnlyExactNames)
{
    for (auto const& row : command_rows()) {
        auto const* found = match_command(row.name);
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->name, row.name);
        // The index is the row's distance from the start of the table, so the match must point
        // into the table itself, not at a copy.
        EXPECT_EQ(row_index(*found), static_cast<std::size_t>(&row - command_rows().data()));
    }
    struct Miss {
        char const* why;
        std::string name;
    };
    // Most misses differ from a real name by one character or by length alone. The embedded NUL
    // case passes its length, 14 letters plus the NUL, because a string built from the pointer
    // alone would stop at the NUL and become the valid name.
    std::vector<Miss> misses {
        { "capital first letter", "Dictation_stop" },
        { "trailing blank", "dictation_stop " },
        { "leading blank", " dictation_stop" },
        { "last letter cut", "dictation_sto" },
        { "same length as a command, other text", "dictation_stap" },
        { "same length as dictation_start", "dictation_stopx" },
        { "a prefix of a longer command", "audio_v3_recorder" },
        { "length 16 has no command", "dictation_starts" },
        { "length 41", std::string(41, 'a') },
        { "length 47, between the two longest", std::string(47, 'a') },
        { "longer than any command", "recording_native_sync_worker_flush_once_and_more_" },
        { "empty", "" },
        { "namespace key", "plugin:window|destroy" },
        { "embedded NUL", std::string("dictation_stop\0", 15) },
        { "upper case throughout", "GET_INSTALL_LOCATION_STATUS" },
        { "before every name", "a" },
        { "after every name", "zzzz" },
    };
    for (auto const& miss : misses)
        EXPECT_EQ(match_command(miss.name), nullptr) << miss.why;
}
