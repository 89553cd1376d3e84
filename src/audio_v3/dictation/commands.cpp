/*
 * Carries out the page's dictation commands on the manager's single capture slot. Start and stop
 * do their work inside the slot's lock, so they take turns: start clears a registration left by a
 * closed page, refuses a live one, and registers the new capture only after its thread reported
 * success. Stop takes the capture out of the slot and joins its thread. The async forms wrap these
 * bodies in a blocking-pool job and pass the result to a callback.
 */
#include "audio_v3/dictation/commands.hpp"

#include "support/log.hpp"
#include "support/try.hpp"

namespace nuvra::audio_v3::dictation {

namespace {

auto logger() { return support::log::get("nuvra::audio_v3::dictation::commands"); }

std::unexpected<std::string> failure(CaptureError error) { return std::unexpected(std::string(code(error))); }

// Counts bytes, not characters, so an id with non-ASCII text reaches the limit sooner.
bool valid_capture_id(std::string const& id) { return !id.empty() && id.size() <= kMaxCaptureIdBytes; }

// Runs job on the blocking pool and answers done with its result; a job that cannot be
// run or fails unexpectedly answers "capture_worker_failed".
template<typename Job>
void run_blocking(host::AppHandle& app, Job job, CommandDone done)
{
    struct Pending {
        Job job;
        CommandDone done;
    };
    // Shared rather than moved into the job, so that done is still at hand here if spawning
    // throws.
    auto pending = std::make_shared<Pending>(Pending { std::move(job), std::move(done) });
    auto run = [pending] {
        // Starts as a failure and is replaced only when the job returns, so a job that throws
        // still gives done an answer.
        std::expected<void, std::string> result = failure(CaptureError::WorkerFailed);
        try {
            result = pending->job();
        } catch (...) {
            logger()->error("dictation command job failed unexpectedly");
        }
        pending->done(std::move(result));
    };
    try {
        app.runtime().spawn_blocking(std::move(run));
    } catch (...) {
        pending->done(failure(CaptureError::WorkerFailed));
    }
}

}

std::expected<void, std::string> dictation_start(
    DictationCaptureManager& manager, std::string capture_id, std::optional<std::string> device_id, host::Channel on_pcm)
{
    if (!valid_capture_id(capture_id))
        return failure(CaptureError::InvalidCaptureId);

    // Read before the slot is locked. If the page is replaced while this start waits, the capture
    // keeps the older epoch and the next start from the new page treats it as stale.
    std::uint64_t const page_epoch = manager.page_epoch();
    auto result = manager.slot().with([&](DictationCaptureManager::Slot& slot) -> std::expected<void, CaptureError> {
        if (slot.capture && (slot.capture->recipient_gone() || slot.capture->page_epoch() != page_epoch)) {
            // Its page is gone and will never stop it; the new page must not be refused.
            logger()->info("dictation registration of a closed page cleared");
            // Moving from the optional leaves it engaged, so the reset is what empties the slot.
            // The old thread is joined before the new capture starts, giving back its lease; a
            // failed teardown is only logged.
            auto stale = std::move(*slot.capture);
            slot.capture.reset();
            if (auto finished = stale.finish(); !finished)
                logger()->error("dictation native teardown: {}", code(finished.error()));
        }
        if (slot.capture)
            return std::unexpected(CaptureError::Busy);
        // The lock is held through the whole start wait, so a stop sent meanwhile runs afterwards
        // and finds the capture if it started. An error returns from here with the slot still
        // empty.
        auto started = NUVRA_TRY_VALUE(start_capture(manager.options(), std::move(capture_id), std::move(device_id), std::move(on_pcm)));
        slot.capture.emplace(std::move(started));
        slot.capture->set_page_epoch(page_epoch);
        return {};
    });
    // Two layers: the outer result fails when the lock could not be used, the inner one carries
    // the command's own error.
    if (!result)
        return failure(CaptureError::LockFailed);
    if (!*result)
        return failure(result->error());
    return {};
}

std::expected<void, std::string> dictation_stop(DictationCaptureManager& manager, std::string const& capture_id)
{
    auto result = manager.slot().with([&](DictationCaptureManager::Slot& slot) -> std::expected<void, CaptureError> {
        if (!slot.capture)
            return {};
        // Checked before the slot is touched, so a late stop for an earlier id leaves the current
        // capture running.
        if (slot.capture->capture_id() != capture_id)
            return std::unexpected(CaptureError::IdentityMismatch);
        // Emptied before finish, so the slot is free for a new start even when finish reports an
        // error.
        auto capture = std::move(*slot.capture);
        slot.capture.reset();
        return capture.finish();
    });
    if (!result)
        return failure(CaptureError::LockFailed);
    if (!*result)
        return failure(result->error());
    return {};
}

void dictation_set_active(DictationCaptureManager& manager, bool active) { manager.dictation_active.store(active); }

void dictation_start_async(host::AppHandle& app, std::shared_ptr<DictationCaptureManager> manager, std::string capture_id,
    std::optional<std::string> device_id, host::Channel on_pcm, CommandDone done)
{
    // Here done runs on the caller's own thread, before this function returns.
    if (!valid_capture_id(capture_id)) {
        done(failure(CaptureError::InvalidCaptureId));
        return;
    }
    struct Start {
        std::shared_ptr<DictationCaptureManager> manager;
        std::string capture_id;
        std::optional<std::string> device_id;
        host::Channel channel;
        // Moves its members out, so a Start can be run only once.
        std::expected<void, std::string> operator()()
        {
            return dictation_start(*manager, std::move(capture_id), std::move(device_id), std::move(channel));
        }
    };
    run_blocking(app, Start { std::move(manager), std::move(capture_id), std::move(device_id), std::move(on_pcm) }, std::move(done));
}

void dictation_stop_async(host::AppHandle& app, std::shared_ptr<DictationCaptureManager> manager, std::string capture_id, CommandDone done)
{
    // The job holds its own share of the manager, keeping it alive until the stop is done.
    run_blocking(
        app, [manager = std::move(manager), capture_id = std::move(capture_id)] { return dictation_stop(*manager, capture_id); }, std::move(done));
}

}
