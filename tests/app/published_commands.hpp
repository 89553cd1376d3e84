#pragma once
// The command table's rows in the notation of the page's command map (param_notation), for
// tests that drive every command. The rows themselves are checked against the checked-in
// map (web/src/lib/desktop/commands.generated.ts) by command_table_test.cpp.

#include "app/command_table.hpp"
#include "app/command_typescript.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::testing {

struct PublishedCommand {
    std::string_view name;
    bool async;
    std::vector<std::string> params;
    std::string_view reply;
    bool called_by_page { true };
};

inline std::vector<PublishedCommand> const& published_commands()
{
    static std::vector<PublishedCommand> const commands = [] {
        std::vector<PublishedCommand> out;
        for (auto const& row : app::command_rows()) {
            PublishedCommand command { row.name, row.mode == app::Mode::Async, {}, app::reply_name(row.reply), row.called_by_page };
            for (auto const& param : row.params)
                command.params.push_back(app::param_notation(param));
            out.push_back(std::move(command));
        }
        return out;
    }();
    return commands;
}

}
