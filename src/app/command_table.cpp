#include "app/command_table.hpp"

#include "app/command_definition.hpp"
#include "app/commands/features.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace nuvra::app {

namespace {

// The lookup's bounds (command_table.hpp): a name shorter or longer, or a sixth name of one
// length, stops the program at its first lookup.
constexpr std::size_t kMinLength = 14;
constexpr std::size_t kMaxLength = 48;
constexpr std::size_t kMaxPerLength = 5;

// Row indexes by name length.
struct Bucket {
    std::array<std::uint8_t, kMaxPerLength> rows {};
    std::uint8_t size { 0 };
};

struct Table {
    std::vector<CommandDef> definitions;
    std::vector<CommandRow> rows;
    std::array<Bucket, kMaxLength + 1> buckets {};
};

[[noreturn]] void bad_table(char const* why, std::string_view name)
{
    std::fprintf(stderr, "command table: %s: %.*s\n", why, static_cast<int>(name.size()), name.data());
    std::abort();
}

Table build_table()
{
    Table table;
#define NUVRA_FEATURE_ENTRY(name) commands::name,
    for (auto feature : { NUVRA_COMMAND_FEATURES(NUVRA_FEATURE_ENTRY) })
#undef NUVRA_FEATURE_ENTRY
        for (auto const& definition : feature())
            table.definitions.push_back(definition);
    for (std::size_t i = 0; i < table.definitions.size(); ++i) {
        auto const& row = table.definitions[i].row;
        if (row.name.size() < kMinLength || row.name.size() > kMaxLength)
            bad_table("name length out of range", row.name);
        auto& bucket = table.buckets[row.name.size()];
        if (bucket.size == kMaxPerLength)
            bad_table("too many names of one length", row.name);
        for (std::uint8_t j = 0; j < bucket.size; ++j)
            if (table.definitions[bucket.rows[j]].row.name == row.name)
                bad_table("name defined twice", row.name);
        bucket.rows[bucket.size++] = static_cast<std::uint8_t>(i);
        table.rows.push_back(row);
    }
    return table;
}

Table const& table()
{
    static Table const built = build_table();
    return built;
}

}

std::span<CommandDef const> command_definitions() { return table().definitions; }

std::span<CommandRow const> command_rows() { return table().rows; }

CommandRow const* match_command(std::string_view name)
{
    if (name.size() < kMinLength || name.size() > kMaxLength)
        return nullptr;
    auto const& t = table();
    auto const& bucket = t.buckets[name.size()];
    for (std::uint8_t i = 0; i < bucket.size; ++i) {
        auto const& row = t.rows[bucket.rows[i]];
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

std::size_t row_index(CommandRow const& row) { return static_cast<std::size_t>(&row - table().rows.data()); }

}
