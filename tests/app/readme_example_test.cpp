// The worked example of src/app/README.md, built from the README's own text
// (tests/app/CMakeLists.txt writes readme_example.hpp from it).
#include "app/command_table.hpp"
#include "app/command_typescript.hpp"
#include "readme_example.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <vector>

namespace nuvra::app::commands::readme_example::audio_v3::recording {

// The two counts set here come back in the JSON text that the last test of this file expects.
std::expected<V3RecorderDiskUsage, std::string> audio_v3_recorder_disk_usage(host::AppHandle&)
{
    return V3RecorderDiskUsage { .recording_count = 2, .byte_count = 640044 };
}

}

namespace nuvra::app {
namespace {

TEST(ReadmeExample, TheCommandItAddsGivesThePageTheMapItSays)
{
    auto const& example = commands::readme_example::kExample[0];
    // A name the table does not have yet, of a length five others already have.
    EXPECT_EQ(match_command(example.row.name), nullptr);
    // The example is appended to a copy, so the real command table stays as it is for other tests
    // in the same process.
    std::vector<CommandDef> definitions(command_definitions().begin(), command_definitions().end());
    definitions.push_back(example);
    auto map = command_map_typescript(definitions);
    ASSERT_FALSE(commands::readme_example::kMapEntry.empty()) << "the README's step 3 no longer names the map entry";
    // The tab before and the newline after make the entry match through to the end of its line, so
    // a longer line that merely starts with it does not pass.
    EXPECT_NE(map.find(fmt::format("\t{}\n", commands::readme_example::kMapEntry)), std::string::npos) << map;
    EXPECT_NE(map.find("export interface V3RecorderDiskUsage {\n\trecording_count: number;\n\tbyte_count: number;\n}"), std::string::npos)
        << map;
}

TEST(ReadmeExample, ItsBodyAnswersTheFeaturesValue)
{
    testing::FakeApp fake;
    auto const& example = commands::readme_example::kExample[0];
    CommandArgs args(example.row, fake);
    auto outcome = example.run(args);
    ASSERT_TRUE(outcome.has_value());
    // The outcome holds one of several reply forms; std::get throws if the body answered with
    // something other than Json, which also fails the test.
    EXPECT_EQ(support::json::dump(std::get<Json>(*outcome)), R"({"recording_count":2,"byte_count":640044})");
}

}
}
