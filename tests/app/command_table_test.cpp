#include "app/command_table.hpp"

#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace nuvra::app;

TEST(CommandTable, HoldsTheFiftyTwoDistinctNamesWithThreeAsyncRows)
{
    auto rows = command_rows();
    ASSERT_EQ(rows.size(), 52u);
    std::set<std::string_view> names;
    std::set<std::string_view> async;
    int not_from_page = 0;
    for (auto const& row : rows) {
        names.insert(row.name);
        if (row.mode == Mode::Async)
            async.insert(row.name);
        not_from_page += row.called_by_page ? 0 : 1;
    }
    EXPECT_EQ(names.size(), 52u);
    EXPECT_EQ(async, (std::set<std::string_view> { "dictation_start", "dictation_stop", "save_export_document" }));
    EXPECT_EQ(not_from_page, 10);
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
    for (std::size_t n = 14; n <= 42; ++n)
        if (!per_length.contains(n))
            gaps.insert(n);
    EXPECT_EQ(gaps, (std::set<std::size_t> { 16, 17, 18, 19, 21, 25, 26, 32, 41 }));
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
        { "longer than any command", "recording_native_sync_worker_flush_once_and_more" },
        { "empty", "" },
        { "namespace key", "plugin:window|destroy" },
        { "embedded NUL", std::string("dictation_stop\0", 15) },
        { "upper case throughout", "GET_INSTALL_LOCATION_STATUS" },
    };
    for (auto const& miss : misses)
        EXPECT_EQ(match_command(miss.name), nullptr) << miss.why;
}
