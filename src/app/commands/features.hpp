#pragma once
// Each feature's commands, one file per feature in this folder. NUVRA_COMMAND_FEATURES is
// the one list of them, in the table's published order: it declares each feature's
// definitions here and command_table.cpp puts them together in that order. A new feature's
// file adds its name to the list.

#include "app/command_definition.hpp"

#include <span>

#define NUVRA_COMMAND_FEATURES(X) \
    X(dictation)                  \
    X(microphone)                 \
    X(clip_recorder)              \
    X(recorder)                   \
    X(delivery)                   \
    X(legacy_store)               \
    X(legacy_capture)             \
    X(legacy_sync)                \
    X(power)                      \
    X(install_location)           \
    X(document_export)

namespace nuvra::app::commands {

#define NUVRA_DECLARE_FEATURE(name) [[nodiscard]] std::span<CommandDef const> name();
NUVRA_COMMAND_FEATURES(NUVRA_DECLARE_FEATURE)
#undef NUVRA_DECLARE_FEATURE

}
