#pragma once
// The application commands: for each its name, whether it runs synchronously (on the
// command thread, in arrival order) or as a task of the runtime, its parameters in reading
// order (injected values first, then payload members) and the kind of its reply.
// Each row is derived from its command's definition (command_definition.hpp), one file per
// feature under commands/; a row's body is given to a dispatcher when it is registered.

#include "app/command_records.hpp"
#include "app/managed_states.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace nuvra::app {

enum class Mode : std::uint8_t { Sync,
    Async };

enum class ParamKind : std::uint8_t {
    Required,   // a payload member that must be present
    Optional,   // a payload member; absent or null gives none
    App,        // the application handle, injected
    State,      // a managed state, injected
    Channel,    // a payload member naming a page-side channel
    RawRequest, // the whole byte payload and the call's headers
};

enum class ValueType : std::uint8_t { None,
    Text,
    Bool,
    Record };

enum class ReplyKind : std::uint8_t { Json,
    Null,
    Bytes };

struct ParamSpec {
    ParamKind kind;
    std::string_view key;
    ValueType type { ValueType::None };
    RecordShape const* record { nullptr };
    StateSlot state { StateSlot::NativeCaptureManager };
};

struct CommandRow {
    std::string_view name;
    Mode mode;
    std::span<ParamSpec const> params;
    ReplyKind reply;
    bool called_by_page { true };
};

// Every row, grouped by feature in this published order: dictation, permissions and
// devices, clip recorder, session recorder, delivery, legacy storage, legacy capture and
// outbox, legacy upload, power, install location and document export.
[[nodiscard]] std::span<CommandRow const> command_rows();

// The row of an exact name (byte for byte: no case folding, trimming or prefixes), found
// by one branch on the length and at most five comparisons; nullptr for any other name.
// A table that breaks those bounds stops the program at its first lookup.
[[nodiscard]] CommandRow const* match_command(std::string_view name);

// The position of a row in command_rows().
[[nodiscard]] std::size_t row_index(CommandRow const& row);

}
