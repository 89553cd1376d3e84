/*
 * Starts capture threads and owns them while they are registered. start_capture builds the control
 * and hand-off shared with the thread, launches it and waits for its first answer; success yields
 * an ActiveCapture, failure leaves the thread to end by itself. ActiveCapture then ties the
 * thread's life to the registration, as finish, called by a stop or by the destructor, raises the
 * stop flag and joins.
 */
#include "audio_v3/dictation/dictation_capture_manager.hpp"

#include "audio_v3/dictation/capture_event.hpp"
#include "support/log.hpp"

#include <system_error>

namespace nuvra::audio_v3::dictation {

namespace {

auto logger() { return support::log::get("nuvra::audio_v3::dictation::manager"); }

}

ActiveCapture::ActiveCapture(std::string capture_id, std::shared_ptr<CaptureControl> control, std::thread thread)
    : m_capture_id(std::move(capture_id))
    , m_control(std::move(control))
    , m_thread(std::move(thread))
{
}

ActiveCapture::~ActiveCapture()
{
    if (auto finished = finish(); !finished)
        logger()->error("dictation native teardown: {}", code(finished.error()));
}

bool ActiveCapture::recipient_gone() const { return m_control && m_control->recipient_gone.load(); }

std::expected<void, CaptureError> ActiveCapture::finish()
{
    // Moving a capture elsewhere leaves a null control here, so destroying the emptied object does
    // nothing.
    if (!m_control)
        return {};
    // Must precede the join, or the join would wait until the capture ended for some other reason.
    m_control->stop.store(true);
    // After a first finish the thread is no longer joinable, so the destructor's second call
    // returns without reporting a failure twice.
    if (!m_thread.joinable())
        return {};
    m_thread.join();
    // Read only after the join, when the thread can no longer change it.
    if (m_control->abnormal_end.load())
        return std::unexpected(CaptureError::WorkerFailed);
    return {};
}

std::expected<ActiveCapture, CaptureError> start_capture(
    DictationOptions const& options, std::string capture_id, std::optional<std::string> device_id, host::Channel channel)
{
    auto control = std::make_shared<CaptureControl>();
    auto handoff = std::make_shared<StartHandoff>();
    // Held by a shared pointer so the channel can still be reached below when the thread cannot be
    // created.
    auto job = std::make_shared<CaptureJob>(CaptureJob {
        .device_id = std::move(device_id),
        .channel = std::move(channel),
        .control = control,
        .handoff = handoff,
        .options = options,
    });

    std::thread thread;
    try {
        thread = std::thread([job] { run_capture(std::move(*job)); });
    } catch (std::system_error const& error) {
        logger()->warn("dictation native capture failed: {} ({})", code(CaptureError::WorkerFailed), error.what());
        // The page still hears how this capture ended.
        (void)job->channel.send(error_message(CaptureError::WorkerFailed));
        (void)job->channel.send(stopped_message());
        return std::unexpected(CaptureError::WorkerFailed);
    }
    // Leaves the thread as the job's only owner.
    job.reset();

    auto started = handoff->await(options.start_wait);
    if (!started) {
        // Detached rather than joined, because a thread stuck opening a device could hold the
        // caller far beyond start_wait. It owns its job and sees the stop flag if it gets as far
        // as streaming.
        control->stop.store(true);
        thread.detach();
        return std::unexpected(started.error());
    }
    return ActiveCapture(std::move(capture_id), std::move(control), std::move(thread));
}

DictationCaptureManager::DictationCaptureManager()
    : DictationCaptureManager(DictationOptions {})
{
}

DictationCaptureManager::DictationCaptureManager(DictationOptions options)
    : m_options(with_defaults(std::move(options)))
{
}

DictationCaptureManager::~DictationCaptureManager() = default;

std::optional<std::string> DictationCaptureManager::registered_capture_id()
{
    auto id = m_slot.with([](Slot& slot) -> std::optional<std::string> {
        if (!slot.capture)
            return std::nullopt;
        return slot.capture->capture_id();
    });
    // A lock that could not be used reads the same as no registered capture.
    return id ? *id : std::nullopt;
}

}
