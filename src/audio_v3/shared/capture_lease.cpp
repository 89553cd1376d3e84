/*
 * Guards the microphone with one process-wide flag that a successful claim flips to true. The
 * lease object whose m_held is set owns that claim, and moves hand m_held on so that it is
 * released once.
 */
#include "audio_v3/shared/capture_lease.hpp"

namespace nuvra::audio_v3::shared {

std::atomic<bool> CAPTURE_OCCUPIED { false };

bool try_claim_capture()
{
    bool expected = false;
    return CAPTURE_OCCUPIED.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_acquire);
}

void release_capture() { CAPTURE_OCCUPIED.store(false, std::memory_order_release); }

std::optional<CaptureLease> CaptureLease::claim()
{
    if (!try_claim_capture())
        return std::nullopt;
    return CaptureLease();
}

CaptureLease::CaptureLease(CaptureLease&& other) noexcept
    : m_held(other.m_held)
{
    other.m_held = false;
}

CaptureLease& CaptureLease::operator=(CaptureLease&& other) noexcept
{
    if (this != &other) {
        release();
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

CaptureLease::~CaptureLease() { release(); }

void CaptureLease::release()
{
    if (!m_held)
        return;
    // Cleared first, so a repeated call returns early and cannot free a later holder's claim.
    m_held = false;
    release_capture();
}

}
