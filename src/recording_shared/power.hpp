#pragma once
// The no-idle-sleep assertion both recording paths hold while they capture: three cheap,
// idempotent commands over one held assertion. Repeated acquires while one is held make no
// new assertion; only the release command lets it go (the system drops it when the
// process ends).

#include "support/guarded.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::recording_shared {

inline constexpr std::string_view kPowerAssertionReason = "Nuvra critical audio recording";
inline constexpr std::string_view kPowerManagerPoisoned = "Recording power manager lock is poisoned.";

// The platform's assertion: a handle the backend hands out and takes back. On Linux the
// handle is logind's inhibitor descriptor.
class PowerBackend {
public:
    virtual ~PowerBackend() = default;
    [[nodiscard]] virtual std::string_view platform() const = 0;
    [[nodiscard]] virtual std::expected<std::int64_t, std::string> acquire(std::string_view reason) = 0;
    // The handle is gone afterwards even when this fails: it is never released twice.
    [[nodiscard]] virtual std::expected<void, std::string> release(std::int64_t handle) = 0;
};

// logind's idle inhibitor over the system bus.
[[nodiscard]] std::unique_ptr<PowerBackend> make_system_power_backend();

struct HeldPowerAssertion {
    std::uint64_t acquired_at_epoch_ms { 0 };
    std::string reason;
    std::int64_t handle { -1 };
};

struct PowerManagerState {
    std::optional<HeldPowerAssertion> held;
    std::optional<std::string> last_error;
    std::uint64_t failure_count { 0 };
};

// Answer of all three commands; JSON keys in this order: active, platform, assertion_kind
// ("no_idle_system_sleep"), reason, acquired_at_epoch_ms, failure_count, last_error.
struct RecordingPowerSnapshot {
    bool active { false };
    std::string platform;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> acquired_at_epoch_ms;
    std::uint64_t failure_count { 0 };
    std::optional<std::string> last_error;
};

// Managed state: made at start-up with the system backend (tests give their own).
struct RecordingPowerManager {
    RecordingPowerManager();
    explicit RecordingPowerManager(std::unique_ptr<PowerBackend> backend);
    ~RecordingPowerManager();

    std::unique_ptr<PowerBackend> backend;
    support::Guarded<PowerManagerState> state;
};

[[nodiscard]] std::expected<RecordingPowerSnapshot, std::string> recording_power_acquire(RecordingPowerManager& manager);
[[nodiscard]] std::expected<RecordingPowerSnapshot, std::string> recording_power_release(RecordingPowerManager& manager);
[[nodiscard]] std::expected<RecordingPowerSnapshot, std::string> recording_power_status(RecordingPowerManager& manager);

}
