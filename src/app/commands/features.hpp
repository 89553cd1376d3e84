#pragma once
// Each feature's commands, one header per feature in this folder. NUVRA_COMMAND_FEATURES is
// the one list of them, in the table's published order: command_table.cpp puts their
// definitions together in that order and checks, while it compiles, that no name is defined
// twice. A new feature's header is included here and its array added to the list.

#include "app/commands/clip_recorder.hpp"
#include "app/commands/delivery.hpp"
#include "app/commands/dictation.hpp"
#include "app/commands/document_export.hpp"
#include "app/commands/install_location.hpp"
#include "app/commands/legacy_capture.hpp"
#include "app/commands/legacy_store.hpp"
#include "app/commands/legacy_sync.hpp"
#include "app/commands/microphone.hpp"
#include "app/commands/power.hpp"
#include "app/commands/recorder.hpp"

#define NUVRA_COMMAND_FEATURES(X) \
    X(kDictation)                 \
    X(kMicrophone)                \
    X(kClipRecorder)              \
    X(kRecorder)                  \
    X(kDelivery)                  \
    X(kLegacyStore)               \
    X(kLegacyCapture)             \
    X(kLegacySync)                \
    X(kPower)                     \
    X(kInstallLocation)           \
    X(kDocumentExport)
