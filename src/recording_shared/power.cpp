/*
 * Keeps at most one idle-sleep assertion for a recording and reports its state. Each of the three
 * commands runs inside locked, which gives it exclusive use of PowerManagerState, and answers with
 * a snapshot built by snapshot_of under that same lock. Acquire stores the backend's handle in
 * state.held, and release takes it out and gives it back. Failures are counted in the state as
 * well as returned, so a later status call can still show them.
 */
#include "recording_shared/power.hpp"

#include "platform/power_inhibitor.hpp"
#include "recording_shared/power_json.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <chrono>

namespace nuvra::recording_shared {

namespace {

// Carries logind's file descriptor as the interface's 64-bit handle; release narrows it back to
// int, which loses nothing because the value began as a descriptor.
class LogindPowerBackend final : public PowerBackend {
public:
    std::string_view platform() const override { return "linux"; }
    std::expected<std::int64_t, std::string> acquire(std::string_view reason) override
    {
        auto fd = NUVRA_TRY_VALUE(platform::logind_inhibit_idle(reason));
        return static_cast<std::int64_t>(fd);
    }
    std::expected<void, std::string> release(std::int64_t handle) override { return platform::logind_release(static_cast<int>(handle)); }
};

// A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_epoch_ms()
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Reason and time stay empty while nothing is held. It reads the state by reference, so call it
// inside the lock; the snapshot owns its strings and can outlive it.
RecordingPowerSnapshot snapshot_of(PowerManagerState const& state, std::string_view platform)
{
    RecordingPowerSnapshot out;
    out.active = state.held.has_value();
    out.platform = std::string(platform);
    if (state.held) {
        out.reason = state.held->reason;
        out.acquired_at_epoch_ms = state.held->acquired_at_epoch_ms;
    }
    out.failure_count = state.failure_count;
    out.last_error = state.last_error;
    return out;
}

// Two results are nested here: the outer one fails when the lock cannot be used and becomes the
// poisoned message, the inner one is fn's own answer and passes through unchanged.
template<typename Fn>
std::expected<RecordingPowerSnapshot, std::string> locked(RecordingPowerManager& manager, Fn&& fn)
{
    auto result = manager.state.with([&](PowerManagerState& state) { return fn(state); });
    if (!result)
        return std::unexpected(std::string(kPowerManagerPoisoned));
    return std::move(*result);
}

}

std::unique_ptr<PowerBackend> make_system_power_backend() { return std::make_unique<LogindPowerBackend>(); }

RecordingPowerManager::RecordingPowerManager()
    : RecordingPowerManager(make_system_power_backend())
{
}

RecordingPowerManager::RecordingPowerManager(std::unique_ptr<PowerBackend> b)
    : backend(std::move(b))
{
}

RecordingPowerManager::~RecordingPowerManager() = default;

std::expected<RecordingPowerSnapshot, std::string> recording_power_acquire(RecordingPowerManager& manager)
{
    return locked(manager, [&](PowerManagerState& state) -> std::expected<RecordingPowerSnapshot, std::string> {
        // A repeated acquire keeps the first handle and its time. Overwriting held would lose the
        // only copy of the earlier descriptor.
        if (state.held)
            return snapshot_of(state, manager.backend->platform());
        // The backend is called with the lock held, so two simultaneous acquires cannot both
        // create an assertion.
        auto handle = manager.backend->acquire(kPowerAssertionReason);
        if (!handle) {
            // The recording goes on without it: say why the machine may sleep during it.
            support::log::get("nuvra::recording_shared::power")
                ->warn("The machine may go to sleep during the recording: no idle-sleep inhibitor ({})", handle.error());
            state.failure_count += 1;
            state.last_error = handle.error();
            return std::unexpected(handle.error());
        }
        state.held = HeldPowerAssertion { now_epoch_ms(), std::string(kPowerAssertionReason), *handle };
        // Success clears the last error but not failure_count, which keeps its total over the
        // manager's life.
        state.last_error.reset();
        return snapshot_of(state, manager.backend->platform());
    });
}

std::expected<RecordingPowerSnapshot, std::string> recording_power_release(RecordingPowerManager& manager)
{
    return locked(manager, [&](PowerManagerState& state) -> std::expected<RecordingPowerSnapshot, std::string> {
        // With nothing held, or a negative handle, the backend is not called and the command still
        // succeeds.
        if (state.held && state.held->handle >= 0) {
            // The handle is forgotten whatever the answer: a descriptor that failed to close
            // is closed all the same, and closing its number again could close another file.
            auto const handle = state.held->handle;
            state.held.reset();
            if (auto released = manager.backend->release(handle); !released) {
                state.failure_count += 1;
                state.last_error = released.error();
                return std::unexpected(released.error());
            }
        }
        state.held.reset();
        // Also reached with nothing held: after one failed acquire, a release clears last_error
        // while failure_count stays 1.
        state.last_error.reset();
        return snapshot_of(state, manager.backend->platform());
    });
}

std::expected<RecordingPowerSnapshot, std::string> recording_power_status(RecordingPowerManager& manager)
{
    return locked(manager, [&](PowerManagerState& state) -> std::expected<RecordingPowerSnapshot, std::string> {
        return snapshot_of(state, manager.backend->platform());
    });
}

}
