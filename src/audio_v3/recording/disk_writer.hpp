#pragma once
// The session recording's disk writer: the thread "audio-v3-session-writer" takes the
// mono buffers the audio callback fills, resamples and cuts them into canonical segments,
// writes each segment (and the manifest after it), and finalizes the manifest when the
// input ends.
//
// Audio travels from the callback to the writer through the hand-over, a ring of mono
// samples holding 30 s at the stream's rate, allocated before the stream starts: a writer
// held up by an fsync, a slow disk or a busy CPU catches up instead of losing audio. The
// callback side never blocks, allocates or takes a lock; the writer sleeps until the
// callback queues audio (or the input closes).

#include "recording_shared/native_pcm_processor.hpp"
#include "audio_v3/recording/storage.hpp"
#include "recording_shared/frame_ring.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::audio_v3::recording {

// The largest callback the hand-over takes; a larger one is dropped whole.
inline constexpr std::size_t kRecorderBufferFrames = 16'384;

// Shared by the audio callback (the producer) and the writer (the consumer).
using HandOver = recording_shared::FrameRing;

// Test seams of the writer thread.
struct DiskWriterHooks {
    // Runs on the writer thread before each callback's audio is processed (a slow disk, a stall).
    std::function<void()> before_buffer;
};

class DiskWriter {
public:
    // Starts the thread. write_failures counts consecutive failed segment writes;
    // callback_drops, when given, is the callback side's running count of dropped buffers,
    // which every manifest written while recording carries.
    // Error: "Failed to spawn disk writer thread: {}".
    [[nodiscard]] static std::expected<std::unique_ptr<DiskWriter>, std::string> start(RecordingStorage storage, recording_shared::NativePcmProcessor processor,
        std::shared_ptr<HandOver> hand_over, std::shared_ptr<std::atomic<std::uint64_t>> write_failures, DiskWriterHooks hooks = {},
        std::shared_ptr<std::atomic<std::uint64_t> const> callback_drops = {});

    // Joins the thread (after closing the hand-over's input) if finish() did not.
    ~DiskWriter();
    DiskWriter(DiskWriter const&) = delete;
    DiskWriter& operator=(DiskWriter const&) = delete;

    // The recording was cancelled: its final manifest says "cancelled", never "stopped".
    // Call before the input closes.
    void mark_cancelled() { m_cancelled.store(true, std::memory_order_release); }

    // Buffers the callback side dropped, final once the stream is gone: the final manifest
    // adds them to the writer's own losses. Call before finish().
    void set_dropped_buffers(std::uint64_t count) { m_dropped_buffers.store(count, std::memory_order_release); }

    // Closes the input, waits for the thread to drain, flush and finalize (no time limit).
    // True when the thread ended normally.
    bool finish();
    // Whether the final manifest was written (with the dropped buffers in it).
    [[nodiscard]] bool finalized() const { return m_finalized.load(std::memory_order_acquire); }
    // What the writer itself lost so far (failed resampling, segments not on disk); any thread.
    [[nodiscard]] std::uint64_t lost_source_frames() const { return m_lost_source_frames.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t lost_segments() const { return m_lost_segments_seen.load(std::memory_order_relaxed); }
    // How many of the callback side's dropped buffers the last manifest written holds.
    [[nodiscard]] std::uint64_t dropped_buffers_in_manifest() const { return m_dropped_in_manifest.load(std::memory_order_acquire); }

private:
    DiskWriter(RecordingStorage storage, recording_shared::NativePcmProcessor processor, std::shared_ptr<HandOver> hand_over,
        std::shared_ptr<std::atomic<std::uint64_t>> write_failures, DiskWriterHooks hooks,
        std::shared_ptr<std::atomic<std::uint64_t> const> callback_drops);
    void run();
    void process(std::vector<recording_shared::PcmSegment> segments);
    [[nodiscard]] std::expected<std::vector<recording_shared::PcmSegment>, std::string> push(recording_shared::FrameChunk const& chunk);
    [[nodiscard]] std::uint64_t callback_drops_so_far() const;
    void note_losses_written(std::uint64_t dropped);

    RecordingStorage m_storage;
    recording_shared::NativePcmProcessor m_processor;
    std::shared_ptr<HandOver> m_hand_over;
    std::shared_ptr<std::atomic<std::uint64_t>> m_write_failures;
    DiskWriterHooks m_hooks;
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_panicked { false };
    std::atomic<bool> m_finalized { false };
    std::shared_ptr<std::atomic<std::uint64_t> const> m_callback_drops;
    std::atomic<std::uint64_t> m_dropped_buffers { 0 };
    std::atomic<std::uint64_t> m_dropped_in_manifest { 0 };
    std::uint64_t m_lost_segments { 0 };
    std::atomic<std::uint64_t> m_lost_segments_seen { 0 };
    std::atomic<std::uint64_t> m_lost_source_frames { 0 };
    std::uint64_t m_lost_buffers { 0 };
    std::uint64_t m_losses_in_manifest { 0 }; // lost buffers, own and dropped, the manifest holds
    std::thread m_thread;
};

}
