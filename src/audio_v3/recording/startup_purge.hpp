#pragma once
// The start-up pass over the recording store, called once by the setup hook before any
// command can start a recording.

#include "host/app_handle.hpp"

#include <cstdint>

namespace nuvra::audio_v3::recording {

// Sweeps the leftovers of killed processes (sweep_store_leftovers in storage.hpp; logs
// "audio_v3 startup sweep: removed {} stale temporary file(s) and {} folder(s) holding no recording."
// when there were any), then recovers interrupted recordings that belong to a service session and removes the other
// orphans (see purge_orphan_recordings in storage.hpp). Logs, at information level and only
// when the count is above 0, "audio_v3 startup recovery: finalized {} interrupted
// recording(s)." and then "audio_v3 startup purge: removed {} orphan recording(s).";
// problems at warning level. Returns the number of directories removed; never fails.
std::uint64_t purge_orphan_recordings(host::AppHandle const& app);

}
