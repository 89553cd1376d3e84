#include "app/command_table.hpp"
#include "published_commands.hpp"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace nuvra::app;

namespace {

// A row's parameter in the notation of published_commands.hpp.
std::string notation(ParamSpec const& p)
{
    std::string out;
    switch (p.kind) {
    case ParamKind::App: return "app";
    case ParamKind::State: return std::string(p.key) + "=" + std::string(state_type_name(p.state));
    case ParamKind::Channel: return std::string(p.key) + ":channel";
    case ParamKind::RawRequest: return "raw";
    case ParamKind::Required:
    case ParamKind::Optional:
        out = std::string(p.key) + ":";
        out += p.type == ValueType::Text ? "text" : p.type == ValueType::Bool ? "bool" : p.record ? std::string(p.record->name) : "?";
        if (p.kind == ParamKind::Optional)
            out += "?";
        return out;
    }
    return "?";
}

std::string_view reply_name(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Json: return "json";
    case ReplyKind::Null: return "null";
    case ReplyKind::Bytes: return "bytes";
    }
    return "?";
}

}

TEST(CommandTable, IsThePublishedListRowForRow)
{
    auto const& published = nuvra::testing::published_commands();
    auto rows = command_rows();
    ASSERT_EQ(rows.size(), published.size());
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < published.size(); ++i) {
        auto const& want = published[i];
        SCOPED_TRACE(std::string(want.name));
        names.insert(want.name);
        auto const* row = match_command(want.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->mode == Mode::Async, want.async);
        std::vector<std::string> params;
        for (auto const& p : row->params)
            params.push_back(notation(p));
        EXPECT_EQ(params, std::vector<std::string>(want.params.begin(), want.params.end()));
        EXPECT_EQ(reply_name(row->reply), want.reply);
        EXPECT_EQ(row->called_by_page, want.called_by_page);
    }
    EXPECT_EQ(names.size(), published.size()) << "every name once";
}

TEST(CommandTable, InjectedParametersComeBeforePayloadMembers)
{
    for (auto const& row : command_rows()) {
        bool payload_seen = false;
        for (auto const& p : row.params) {
            bool injected = p.kind == ParamKind::App || p.kind == ParamKind::State;
            EXPECT_FALSE(injected && payload_seen) << row.name;
            payload_seen = payload_seen || !injected;
        }
    }
}

TEST(CommandTable, NameLengthsLeaveTheDocumentedGaps)
{
    std::map<std::size_t, int> per_length;
    for (auto const& row : command_rows())
        ++per_length[row.name.size()];
    std::set<std::size_t> gaps;
    for (std::size_t n = 14; n <= 48; ++n)
        if (!per_length.contains(n))
            gaps.insert(n);
    EXPECT_EQ(gaps, (std::set<std::size_t> { 16, 17, 18, 19, 21, 25, 26, 32, 41, 43, 44, 45, 46, 47 }));
    for (auto const& [length, count] : per_length)
        EXPECT_LE(count, 5) << length;
}

TEST(CommandTable, MatchesOnlyExactNames)
{
    for (auto const& row : command_rows()) {
        auto const* found = match_command(row.name);
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->name, row.name);
        EXPECT_EQ(row_index(*found), static_cast<std::size_t>(&row - command_rows().data()));
    }
    struct Miss {
        char const* why;
        std::string name;
    };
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
    };
    for (auto const& miss : misses)
        EXPECT_EQ(match_command(miss.name), nullptr) << miss.why;
}
