// The legacy path's upload: its configuration, its worker and one pass on demand.
#pragma once
#include "app/command_definition.hpp"

#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_pass.hpp"
#include "legacy_recording/sync_worker.hpp"

namespace nuvra::app::commands {

namespace legacy_sync_bodies {

namespace legacy = nuvra::legacy_recording;

inline auto recording_native_sync_configure(
    State<NativeRecordingSyncConfigManager> state, Record<legacy::NativeRecordingSyncConfigInput, "config"> config)
{
    return legacy::recording_native_sync_configure(state, config);
}

inline auto recording_native_sync_worker_start(App app, State<NativeRecordingSyncWorkerManager, "workerState"> worker,
    State<NativeRecordingSyncConfigManager, "syncConfig"> config)
{
    return legacy::recording_native_sync_worker_start(app, worker, config);
}

// The worker's bodies name its states' keys ("workerState", "syncConfig"), as the
// published rows do; a state by reference is always "state".
inline auto recording_native_sync_worker_stop(State<NativeRecordingSyncWorkerManager, "workerState"> worker)
{
    return legacy::recording_native_sync_worker_stop(worker);
}

inline auto recording_native_sync_worker_status(State<NativeRecordingSyncWorkerManager, "workerState"> worker)
{
    return legacy::recording_native_sync_worker_status(worker);
}

// A pass makes network requests (up to three per pending segment): it runs on the
// runtime's blocking pool, never on the command thread, and answers when it is done.
inline void recording_native_sync_worker_flush_once(
    Reply<legacy::NativeRecordingSyncRunSummary> reply, App app, State<NativeRecordingSyncConfigManager, "syncConfig"> config)
{
    auto root = legacy::store::ensure_storage_root(app);
    if (!root)
        return reply(std::unexpected(root.error()));
    app->runtime().spawn_blocking([config = config.shared, root = *root, reply] { reply(legacy::flush_once_in_root(root, *config)); });
}

}

inline constexpr CommandDef kLegacySync[] = {
    define<"recording_native_sync_configure", Mode::Sync, &legacy_sync_bodies::recording_native_sync_configure>(),
    define<"recording_native_sync_clear", Mode::Sync, &nuvra::legacy_recording::recording_native_sync_clear>(),
    define<"recording_native_sync_status", Mode::Sync, &nuvra::legacy_recording::recording_native_sync_status>(kNotFromPage),
    define<"recording_native_sync_worker_start", Mode::Sync, &legacy_sync_bodies::recording_native_sync_worker_start>(),
    define<"recording_native_sync_worker_stop", Mode::Sync, &legacy_sync_bodies::recording_native_sync_worker_stop>(),
    define<"recording_native_sync_worker_status", Mode::Sync, &legacy_sync_bodies::recording_native_sync_worker_status>(kNotFromPage),
    define<"recording_native_sync_worker_flush_once", Mode::Async, &legacy_sync_bodies::recording_native_sync_worker_flush_once>(),
};

}
