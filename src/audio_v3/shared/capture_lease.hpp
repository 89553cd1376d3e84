#pragma once
// The process-wide claim on the microphone: at most one dictation capture or session
// recording at a time. Only the compare-and-exchange decides; the flag is never read on
// its own to decide anything.

#include <atomic>
#include <optional>
#include <string_view>

namespace nuvra::audio_v3::shared {

// The error code every holder reports when the claim fails.
inline constexpr std::string_view kCaptureBusy = "capture_busy";

// true while a capture owns the microphone; false at start-up.
extern std::atomic<bool> CAPTURE_OCCUPIED;

// false -> true; true means the caller now holds the lease.
[[nodiscard]] bool try_claim_capture();
// Only the holder calls this, exactly once per successful claim.
void release_capture();

// A held lease, released when it is destroyed or released explicitly, so every path that
// ends a capture (failures after the claim included) gives the microphone back.
class CaptureLease {
public:
    // nullopt when another capture holds the lease (report kCaptureBusy).
    [[nodiscard]] static std::optional<CaptureLease> claim();

    CaptureLease(CaptureLease&& other) noexcept;
    CaptureLease& operator=(CaptureLease&& other) noexcept;
    CaptureLease(CaptureLease const&) = delete;
    CaptureLease& operator=(CaptureLease const&) = delete;
    ~CaptureLease();

    // Releases now; later calls and the destructor do nothing.
    void release();
    [[nodiscard]] bool held() const { return m_held; }

private:
    CaptureLease() = default;
    bool m_held { true };
};

}
