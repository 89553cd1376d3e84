#pragma once
// Each feature's commands, one file per feature in this folder; command_table.cpp puts
// them together in the published order.

#include "app/command_definition.hpp"

#include <span>

namespace nuvra::app::commands {

[[nodiscard]] std::span<CommandDef const> dictation();
[[nodiscard]] std::span<CommandDef const> microphone();
[[nodiscard]] std::span<CommandDef const> clip_recorder();
[[nodiscard]] std::span<CommandDef const> recorder();
[[nodiscard]] std::span<CommandDef const> delivery();
[[nodiscard]] std::span<CommandDef const> legacy_store();
[[nodiscard]] std::span<CommandDef const> legacy_capture();
[[nodiscard]] std::span<CommandDef const> legacy_sync();
[[nodiscard]] std::span<CommandDef const> power();
[[nodiscard]] std::span<CommandDef const> install_location();
[[nodiscard]] std::span<CommandDef const> document_export();

}
