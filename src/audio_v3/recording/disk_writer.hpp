#pragma once
// The session recording's disk writer: the thread "audio-v3-session-writer" takes the
// mono buffers the audio callback fills, resamples and cuts them into canonical segments,
// writes each segment (and the manifest after it), and finalizes the manifest when the
// input ends.
//
// Buffers travel between the callback and the writer through BufferExchange: eight
// buffers of 16,384 frames, allocated once, passed by index through two single-producer
// single-consumer rings. The callback side never blocks, allocates or calls the system;
// the writer polls every 2 ms.

#include "audio_v3/recording/native_pcm_processor.hpp"
#include "audio_v3/recording/storage.hpp"
#include "audio_v3/shared/buffer_exchange.hpp"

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

inline constexpr std::size_t kRecorderPoolBuffers = 8;
inline constexpr std::size_t kRecorderBufferFrames = 16'384;

using AudioBuffer = shared::AudioBuffer;

// Shared by the audio callback (producer of filled buffers, consumer of free ones) and the
// writer (the other way round).
class BufferExchange : public shared::BasicBufferExchange<kRecorderPoolBuffers> {
public:
    BufferExchange()
        : BasicBufferExchange(kRecorderBufferFrames)
    {
    }
};

// Test seams of the writer thread.
struct DiskWriterHooks {
    // Runs on the writer thread before each buffer is processed (a slow disk, a stall).
    std::function<void()> before_buffer;
};

class DiskWriter {
public:
    // Starts the thread. write_failures counts consecutive failed segment writes;
    // callback_drops, when given, is the callback side's running count of dropped buffers,
    // which every manifest written while recording carries.
    // Error: "Failed to spawn disk writer thread: {}".
    [[nodiscard]] static std::expected<std::unique_ptr<DiskWriter>, std::string> start(RecordingStorage storage, NativePcmProcessor processor,
        std::shared_ptr<BufferExchange> exchange, std::shared_ptr<std::atomic<std::uint64_t>> write_failures, DiskWriterHooks hooks = {},
        std::shared_ptr<std::atomic<std::uint64_t> const> callback_drops = {});

    // Joins the thread (after closing the exchange's input) if finish() did not.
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
    // How many of the callback side's dropped buffers the last manifest written holds.
    [[nodiscard]] std::uint64_t dropped_buffers_in_manifest() const { return m_dropped_in_manifest.load(std::memory_order_acquire); }

private:
    DiskWriter(RecordingStorage storage, NativePcmProcessor processor, std::shared_ptr<BufferExchange> exchange,
        std::shared_ptr<std::atomic<std::uint64_t>> write_failures, DiskWriterHooks hooks,
        std::shared_ptr<std::atomic<std::uint64_t> const> callback_drops);
    void run();
    void process(std::vector<PcmSegment> segments);
    [[nodiscard]] std::uint64_t callback_drops_so_far() const;
    void note_losses_written(std::uint64_t dropped);

    RecordingStorage m_storage;
    NativePcmProcessor m_processor;
    std::shared_ptr<BufferExchange> m_exchange;
    std::shared_ptr<std::atomic<std::uint64_t>> m_write_failures;
    DiskWriterHooks m_hooks;
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_panicked { false };
    std::atomic<bool> m_finalized { false };
    std::shared_ptr<std::atomic<std::uint64_t> const> m_callback_drops;
    std::atomic<std::uint64_t> m_dropped_buffers { 0 };
    std::atomic<std::uint64_t> m_dropped_in_manifest { 0 };
    std::uint64_t m_lost_segments { 0 };
    std::uint64_t m_lost_buffers { 0 };
    std::uint64_t m_losses_in_manifest { 0 }; // lost buffers, own and dropped, the manifest holds
    std::thread m_thread;
};

}
