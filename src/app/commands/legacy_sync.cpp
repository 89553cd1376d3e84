// The legacy path's upload: its configuration, its worker and one pass on demand.
#include "app/commands/features.hpp"

#include "legacy_recording/store.hpp"
#include "legacy_recording/sync_config.hpp"
#include "legacy_recording/sync_pass.hpp"
#include "legacy_recording/sync_worker.hpp"

namespace nuvra::app::commands {

namespace {

namespace legacy = nuvra::legacy_recording;

// The record is passed on whole, so checking the configuration's fields is left to the function it
// calls.
auto recording_native_sync_configure(
    State<NativeRecordingSyncConfigManager> state, Record<legacy::NativeRecordingSyncConfigInput, "config"> config)
{
    return legacy::recording_native_sync_configure(state, config);
}

// Clear and status act on the same config manager that configure fills and that the worker and the
// single pass are given.
auto recording_native_sync_clear(State<NativeRecordingSyncConfigManager> state) { return legacy::recording_native_sync_clear(state); }
auto recording_native_sync_status(State<NativeRecordingSyncConfigManager> state) { return legacy::recording_native_sync_status(state); }

// Two states in one signature need two keys, so neither uses the default one. The worker gets the
// manager and not a copy of the settings made at start.
auto recording_native_sync_worker_start(App app, State<NativeRecordingSyncWorkerManager, "workerState"> worker,
    State<NativeRecordingSyncConfigManager, "syncConfig"> config)
{
    return legacy::recording_native_sync_worker_start(app, worker, config);
}

// Stop takes only the worker's state, so the configuration is left as it was.
auto recording_native_sync_worker_stop(State<NativeRecordingSyncWorkerManager, "workerState"> worker)
{
    return legacy::recording_native_sync_worker_stop(worker);
}

auto recording_native_sync_worker_status(State<NativeRecordingSyncWorkerManager, "workerState"> worker)
{
    return legacy::recording_native_sync_worker_status(worker);
}

// A pass makes network requests (up to three per pending segment): it runs on the
// runtime's blocking pool, never on the command thread, and answers when it is done.
void recording_native_sync_worker_flush_once(
    Reply<legacy::NativeRecordingSyncRunSummary> reply, App app, State<NativeRecordingSyncConfigManager, "syncConfig"> config)
{
    // The root is found before any job is queued, so a storage failure is answered at once.
    auto root = legacy::store::ensure_storage_root(app);
    // The return matters: going on would read the root of a failed result and answer the same
    // command a second time.
    if (!root)
        return reply(std::unexpected(root.error()));
    // Everything is captured by value because the job can run after this body has returned:
    // config.shared keeps the manager reachable, and the root and the reply are copies.
    app->runtime().spawn_blocking([config = config.shared, root = *root, reply] { reply(legacy::flush_once_in_root(root, *config)); });
}

// The single pass is the only Async row, as it answers through its Reply from another thread. It
// takes no worker state, so it does not depend on the worker having been started.
constexpr CommandDef kLegacySync[] = {
    define<"recording_native_sync_configure", Mode::Sync, &recording_native_sync_configure>(),
    define<"recording_native_sync_clear", Mode::Sync, &recording_native_sync_clear>(),
    define<"recording_native_sync_status", Mode::Sync, &recording_native_sync_status>(kNotFromPage),
    define<"recording_native_sync_worker_start", Mode::Sync, &recording_native_sync_worker_start>(),
    define<"recording_native_sync_worker_stop", Mode::Sync, &recording_native_sync_worker_stop>(),
    define<"recording_native_sync_worker_status", Mode::Sync, &recording_native_sync_worker_status>(kNotFromPage),
    define<"recording_native_sync_worker_flush_once", Mode::Async, &recording_native_sync_worker_flush_once>(),
};

}

std::span<CommandDef const> legacy_sync() { return kLegacySync; }

}
