#pragma once
// The application commands: for each its name, whether it runs synchronously (on the
// command thread, in arrival order) or as a task of the runtime, its parameters in reading
// order (injected values first, then payload members) and the kind of its reply.
// Each row is derived from its command's definition (command_definition.hpp), one file per
// feature under commands/; a row's body is given to a dispatcher when it is registered.

#include "app/managed_states.hpp"
#include "support/json.hpp"
#include "support/wire.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nuvra::app {

using Json = support::json::Json;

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

// A record parameter's type, erased: its shape (for the page's map), its strict reader
// (support::wire::read, the value behind an untyped pointer) and its writer (the read value's
// JSON, for tests that look at any row).
struct RecordType {
    support::wire::Shape const* shape;
    std::expected<std::shared_ptr<void>, std::string> (*read)(Json const&);
    Json (*write)(void const*);
};

struct ParamSpec {
    ParamKind kind;
    std::string_view key;
    ValueType type { ValueType::None };
    RecordType const* record { nullptr };
    StateSlot state {};
    // A channel's message type.
    support::wire::Type const* message { nullptr };
};

struct CommandRow {
    std::string_view name;
    Mode mode;
    std::span<ParamSpec const> params;
    ReplyKind reply;
    // The JSON reply's type (none for ReplyKind::Null and ReplyKind::Bytes).
    support::wire::Type const* result { nullptr };
    bool called_by_page { true };
};

// Every row, grouped by feature in the published order of NUVRA_COMMAND_FEATURES
// (commands/features.hpp).
[[nodiscard]] std::span<CommandRow const> command_rows();

// The row of an exact name (byte for byte: no case folding, trimming or prefixes), found by
// a binary search over the names; nullptr for any other name.
[[nodiscard]] CommandRow const* match_command(std::string_view name);

// The position of a row in command_rows().
[[nodiscard]] std::size_t row_index(CommandRow const& row);

}
