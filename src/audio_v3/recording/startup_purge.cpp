/*
 * Runs the start-up work on the recording store in a fixed order and logs the counts that are not
 * zero. The sweep has to come before the purge: it can put back a delivery context, and the purge
 * finalizes an interrupted recording that has one but deletes one that has none.
 */
#include "audio_v3/recording/startup_purge.hpp"

#include "audio_v3/recording/storage.hpp"
#include "support/log.hpp"

namespace nuvra::audio_v3::recording {

std::uint64_t purge_orphan_recordings(host::AppHandle const& app)
{
    auto log = support::log::get("nuvra::audio_v3::recording::startup_purge");
    auto root = storage_root(app);
    if (!root) {
        log->warn("audio_v3 startup purge: cannot resolve storage root: {}", root.error());
        return 0;
    }
    auto swept = sweep_store_leftovers(*root);
    if (swept.temporaries > 0 || swept.folders > 0)
        log->info("audio_v3 startup sweep: removed {} stale temporary file(s) and {} folder(s) holding no recording.", swept.temporaries, swept.folders);
    if (swept.contexts > 0)
        log->info("audio_v3 startup sweep: put back {} delivery context(s) whose write was cut short.", swept.contexts);
    auto result = purge_orphan_recordings(*root);
    if (result.recovered > 0)
        log->info("audio_v3 startup recovery: finalized {} interrupted recording(s).", result.recovered);
    if (result.removed > 0)
        log->info("audio_v3 startup purge: removed {} orphan recording(s).", result.removed);
    // Recovered recordings and swept leftovers are logged but not part of this number.
    return result.removed;
}

}
