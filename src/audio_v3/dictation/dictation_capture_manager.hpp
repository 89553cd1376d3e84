#pragma once
// DictationCaptureManager: the managed state of dictation. A lock-guarded slot holding at
// most one registered capture, and the dictation-active flag that the quit guard reads.
//
// The slot's lock is held through a whole start (up to the 5-s start wait) and through a
// stop's join, so a stop issued during a start waits for it, and two starts never both
// register. Slot work blocks: run it on the blocking pool (commands.hpp).

#include "audio_v3/dictation/capture_error.hpp"
#include "audio_v3/dictation/capture_thread.hpp"
#include "host/call.hpp"
#include "support/guarded.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nuvra::audio_v3::dictation {

inline constexpr std::size_t kMaxCaptureIdBytes = 128;

// A capture registered by the page under its id. Dropping it finishes it (stop and join),
// logging "dictation native teardown: {e}" if that fails: this covers application exit.
class ActiveCapture {
public:
    ActiveCapture(std::string capture_id, std::shared_ptr<CaptureControl> control, std::thread thread);
    ActiveCapture(ActiveCapture&&) noexcept = default;
    ActiveCapture& operator=(ActiveCapture&&) = delete;
    ActiveCapture(ActiveCapture const&) = delete;
    ActiveCapture& operator=(ActiveCapture const&) = delete;
    ~ActiveCapture();

    [[nodiscard]] std::string const& capture_id() const { return m_capture_id; }
    // Whether a send on the page's channel has failed: the page that made it is gone.
    [[nodiscard]] bool recipient_gone() const;
    // The manager's page epoch when this capture was registered.
    [[nodiscard]] std::uint64_t page_epoch() const { return m_page_epoch; }
    void set_page_epoch(std::uint64_t epoch) { m_page_epoch = epoch; }

    // Sets the stop flag and joins the thread (about one 20-ms slice plus the drain). A
    // thread that ended abnormally gives WorkerFailed; later calls do nothing.
    [[nodiscard]] std::expected<void, CaptureError> finish();

private:
    std::string m_capture_id;
    std::shared_ptr<CaptureControl> m_control;
    std::thread m_thread;
    std::uint64_t m_page_epoch { 0 };
};

// Spawns "dictation-capture" for the channel and waits (at most options.start_wait) for it
// to report that the microphone plays. Blocks.
[[nodiscard]] std::expected<ActiveCapture, CaptureError> start_capture(
    DictationOptions const& options, std::string capture_id, std::optional<std::string> device_id, host::Channel channel);

class DictationCaptureManager {
public:
    struct Slot {
        std::optional<ActiveCapture> capture;
    };

    // The platform's default audio host, real time.
    DictationCaptureManager();
    explicit DictationCaptureManager(DictationOptions options);
    ~DictationCaptureManager();
    DictationCaptureManager(DictationCaptureManager const&) = delete;
    DictationCaptureManager& operator=(DictationCaptureManager const&) = delete;

    // Whether the page has a dictation in progress. Written by dictation_set_active, read by
    // the quit guard; the capture code never reads it.
    std::atomic<bool> dictation_active { false };

    [[nodiscard]] DictationOptions const& options() const { return m_options; }
    [[nodiscard]] support::Guarded<Slot>& slot() { return m_slot; }

    // The registered capture's id (none when the slot is empty). Takes the slot's lock.
    [[nodiscard]] std::optional<std::string> registered_capture_id();

    // The host calls this when the window's page is gone (a reload or navigation committed
    // a new one, or its web process ended): a capture registered before belongs to a page
    // that can no longer stop it, and the next start clears it. The dictation-active flag
    // was that page's too: it clears, and the new page sets it when it dictates. Never
    // blocks; any thread.
    void page_replaced()
    {
        m_page_epoch.fetch_add(1);
        dictation_active.store(false);
    }
    [[nodiscard]] std::uint64_t page_epoch() const { return m_page_epoch.load(); }

private:
    std::atomic<std::uint64_t> m_page_epoch { 0 };
    DictationOptions m_options;
    support::Guarded<Slot> m_slot;
};

}
