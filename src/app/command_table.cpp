/*
 * Gathers the features' command definitions into constant arrays at compile time and looks
 * commands up by name. The rows keep the published order, while a separate array of positions is
 * sorted by name for the binary search. Static assertions stop the build on a repeated or empty
 * name.
 */
#include "app/command_table.hpp"

#include "app/command_definition.hpp"
#include "app/commands/features.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace nuvra::app {

namespace {

// Each array adds a "+size" term, and the leading 0 gives the sum a start.
#define NUVRA_FEATURE_SIZE(array) +std::size(commands::array)
constexpr std::size_t kCommandCount = 0 NUVRA_COMMAND_FEATURES(NUVRA_FEATURE_SIZE);
#undef NUVRA_FEATURE_SIZE

// Every definition, feature by feature in the published order.
constexpr std::array<CommandDef, kCommandCount> kDefinitions = [] {
    std::array<CommandDef, kCommandCount> all {};
    // The same feature list gave kCommandCount, so next ends exactly at the array's size.
    std::size_t next = 0;
#define NUVRA_FEATURE_COPY(array)                  \
    for (auto const& definition : commands::array) \
        all[next++] = definition;
    NUVRA_COMMAND_FEATURES(NUVRA_FEATURE_COPY)
#undef NUVRA_FEATURE_COPY
    return all;
}();

constexpr std::array<CommandRow, kCommandCount> kRows = [] {
    std::array<CommandRow, kCommandCount> rows {};
    for (std::size_t i = 0; i < kCommandCount; ++i)
        rows[i] = kDefinitions[i].row;
    return rows;
}();

// The rows' positions in name order, for the lookup.
constexpr std::array<std::uint16_t, kCommandCount> kByName = [] {
    std::array<std::uint16_t, kCommandCount> order {};
    std::iota(order.begin(), order.end(), std::uint16_t { 0 });
    // match_command searches with this same ordering; the two must change together.
    std::sort(order.begin(), order.end(), [](auto a, auto b) { return kRows[a].name < kRows[b].name; });
    return order;
}();

// The first name defined twice, or an empty view.
consteval std::string_view first_name_defined_twice()
{
    // Sorting puts equal names side by side, so comparing neighbours is enough.
    for (std::size_t i = 1; i < kCommandCount; ++i)
        if (kRows[kByName[i - 1]].name == kRows[kByName[i]].name)
            return kRows[kByName[i]].name;
    return {};
}

static_assert(first_name_defined_twice().empty(), "a command name is defined twice in commands/");
// Also needed by the check above, where a repeated empty name would look like no repeat.
static_assert(std::ranges::none_of(kRows, [](CommandRow const& row) { return row.name.empty(); }), "a command without a name");

}

std::span<CommandDef const> command_definitions() { return kDefinitions; }

std::span<CommandRow const> command_rows() { return kRows; }

CommandRow const* match_command(std::string_view name)
{
    auto const* found = std::lower_bound(kByName.begin(), kByName.end(), name, [](std::uint16_t row, std::string_view wanted) {
        return kRows[row].name < wanted;
    });
    // lower_bound gives the first name not less than the wanted one, which may be a different
    // name.
    if (found == kByName.end() || kRows[*found].name != name)
        return nullptr;
    return &kRows[*found];
}

// The row must be an element of kRows itself, not a copy, for the subtraction to mean anything.
std::size_t row_index(CommandRow const& row) { return static_cast<std::size_t>(&row - kRows.data()); }

}
