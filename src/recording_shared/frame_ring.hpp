#pragma once
// The hand-over between a real-time audio callback and the thread that consumes its audio:
// one single-producer single-consumer ring of mono samples, allocated once for many seconds
// of audio, and beside it a ring of chunks (one per callback: its frame count and when it
// was queued), so that the consumer still sees the callbacks one by one. A writer held up
// by an fsync, a slow disk or a busy CPU catches up instead of losing audio; only a callback
// that finds no room at all is dropped, whole.
//
// The producer never blocks, allocates or takes a lock. When the consumer sleeps in wait(),
// the producer wakes it with one futex wake, which never blocks; while the consumer is busy
// the producer makes no system call at all. A ring built with a wake step wakes its consumer
// only once that many frames have come since the last wake (a whole callback never waits
// for a later one to be woken for): a source's small pieces gather in the ring, and the
// consumer wakes as often as it has work worth waking for.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fmt/format.h>
#include <linux/futex.h>
#include <span>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace nuvra::recording_shared {

// Every hand-over holds this much audio at the stream's rate: a stalled consumer may fall
// this far behind without a loss.
inline constexpr std::uint32_t kHandOverSeconds = 30;
// Chunks the hand-over holds beside its samples: one per callback, enough for 30 s of 1 ms
// callbacks.
inline constexpr std::size_t kHandOverChunks = 32'768;

// One callback's audio as the consumer sees it: in one span, or two when it wraps.
// The monotonic clock in microseconds: what chunks are stamped with.
[[nodiscard]] inline std::uint64_t monotonic_us()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// What a hand-over saw, for the log line at the end of a capture and the benchmarks.
struct HandOverFigures {
    std::size_t capacity_frames { 0 };
    std::size_t peak_frames { 0 };
    std::uint64_t longest_wait_us { 0 }; // the longest a chunk waited for its consumer
    std::uint64_t callbacks { 0 };
    std::uint64_t callback_p99_us { 0 };
    std::uint64_t callback_max_us { 0 };
};

// "peak 1.23 s of 30 s, longest wait 456 ms, callback p99 12 us (max 34 us) over 789
// callbacks": the line each capture logs when it ends (the benchmarks read it).
[[nodiscard]] inline std::string describe(HandOverFigures const& f, std::uint32_t sample_rate_hz)
{
    double const rate = static_cast<double>(std::max<std::uint32_t>(sample_rate_hz, 1));
    return fmt::format("peak {:.2f} s of {:.0f} s, longest wait {} ms, callback p99 {} us (max {} us) over {} callbacks", static_cast<double>(f.peak_frames) / rate,
        static_cast<double>(f.capacity_frames) / rate, f.longest_wait_us / 1000, f.callback_p99_us, f.callback_max_us, f.callbacks);
}

struct FrameChunk {
    std::span<float const> first;
    std::span<float const> second;
    std::uint64_t queued_at_us { 0 };

    [[nodiscard]] std::size_t size() const { return first.size() + second.size(); }
};

class FrameRing {
public:
    // wake_frames 0 or 1: the consumer is woken for every chunk; at most half the ring.
    FrameRing(std::size_t capacity_frames, std::size_t capacity_chunks = kHandOverChunks, std::size_t wake_frames = 1)
        : m_frames(std::max<std::size_t>(capacity_frames, 1))
        , m_chunks(std::max<std::size_t>(capacity_chunks, 1))
        , m_wake_frames(std::clamp<std::size_t>(wake_frames, 1, std::max<std::size_t>(m_frames.size() / 2, 1)))
    {
    }
    // Sized for kHandOverSeconds of audio at the stream's rate.
    [[nodiscard]] static std::size_t frames_for_rate(std::uint32_t sample_rate_hz)
    {
        return static_cast<std::size_t>(sample_rate_hz) * kHandOverSeconds;
    }
    FrameRing(FrameRing const&) = delete;
    FrameRing& operator=(FrameRing const&) = delete;

    // Producer side. Queues one chunk of `frames` frames, which `fill` writes by calling the
    // putter it is given exactly `frames` times. False (nothing queued) when there is not
    // room for all of it.
    template<typename Fill>
    bool push(std::size_t frames, std::uint64_t queued_at_us, Fill&& fill)
    {
        std::uint64_t const frame_tail = m_frame_tail.load(std::memory_order_relaxed);
        std::uint64_t const frame_head = m_frame_head.load(std::memory_order_acquire);
        std::uint64_t const chunk_tail = m_chunk_tail.load(std::memory_order_relaxed);
        if (m_frames.size() - (frame_tail - frame_head) < frames || chunk_tail - m_chunk_head.load(std::memory_order_acquire) == m_chunks.size()) {
            // Full: whatever waits for a wake step is taken now.
            if (m_unwoken_frames > 0) {
                m_unwoken_frames = 0;
                wake();
            }
            return false;
        }
        std::size_t const capacity = m_frames.size();
        std::size_t position = static_cast<std::size_t>(frame_tail % capacity);
        float* data = m_frames.data();
        fill([&](float value) {
            data[position] = value;
            if (++position == capacity)
                position = 0;
        });
        m_chunks[chunk_tail % m_chunks.size()] = Chunk { frame_tail, frames, queued_at_us };
        m_frame_tail.store(frame_tail + frames, std::memory_order_release);
        m_chunk_tail.store(chunk_tail + 1, std::memory_order_release);
        std::uint64_t const fill_now = frame_tail + frames - frame_head;
        if (fill_now > m_peak_frames.load(std::memory_order_relaxed))
            m_peak_frames.store(fill_now, std::memory_order_relaxed);
        m_unwoken_frames += frames;
        if (m_unwoken_frames >= m_wake_frames) {
            m_unwoken_frames = 0;
            wake();
        }
        return true;
    }

    // Consumer side. The oldest chunk, still in the ring until pop().
    [[nodiscard]] bool front(FrameChunk& out) const
    {
        std::uint64_t const head = m_chunk_head.load(std::memory_order_relaxed);
        if (head == m_chunk_tail.load(std::memory_order_acquire))
            return false;
        Chunk const& chunk = m_chunks[head % m_chunks.size()];
        std::size_t const capacity = m_frames.size();
        std::size_t const start = static_cast<std::size_t>(chunk.frame_start % capacity);
        std::size_t const first = std::min(chunk.frames, capacity - start);
        out.first = std::span<float const>(m_frames.data() + start, first);
        out.second = std::span<float const>(m_frames.data(), chunk.frames - first);
        out.queued_at_us = chunk.queued_at_us;
        return true;
    }
    // Gives the oldest chunk's room back to the producer; now_us (monotonic_us()) tells how
    // long it waited.
    void pop(std::uint64_t now_us)
    {
        std::uint64_t const head = m_chunk_head.load(std::memory_order_relaxed);
        Chunk const& chunk = m_chunks[head % m_chunks.size()];
        if (now_us > chunk.queued_at_us && now_us - chunk.queued_at_us > m_longest_wait_us.load(std::memory_order_relaxed))
            m_longest_wait_us.store(now_us - chunk.queued_at_us, std::memory_order_relaxed);
        m_frame_head.store(chunk.frame_start + chunk.frames, std::memory_order_release);
        m_chunk_head.store(head + 1, std::memory_order_release);
        m_last_pop_us.store(now_us, std::memory_order_relaxed);
    }
    // Any thread: when the consumer last took a chunk (monotonic_us()), 0 before the first.
    [[nodiscard]] std::uint64_t last_pop_us() const { return m_last_pop_us.load(std::memory_order_relaxed); }
    // Sleeps until the producer wakes it (a wake step of frames has come), the input closes or
    // `timeout` passes, whichever is first (it may also return early). Chunks queued since the
    // last wake wait in the ring: the consumer that returns finds them.
    void wait(std::chrono::nanoseconds timeout)
    {
        std::uint32_t const seen = m_wakes.load(std::memory_order_seq_cst);
        if (seen != m_seen_wakes || input_closed()) {
            m_seen_wakes = seen;
            return;
        }
        m_sleeping.store(true, std::memory_order_seq_cst);
        // A wake after `seen` changed the word: the kernel then returns at once.
        if (!input_closed()) {
            timespec const relative { static_cast<std::time_t>(timeout.count() / 1'000'000'000), static_cast<long>(timeout.count() % 1'000'000'000) };
            (void)::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
        }
        m_sleeping.store(false, std::memory_order_relaxed);
        m_seen_wakes = m_wakes.load(std::memory_order_acquire);
    }
    // The frames of one wake step.
    [[nodiscard]] std::size_t wake_frames() const { return m_wake_frames; }
    // How many times the producer has woken (or would have woken) its consumer.
    [[nodiscard]] std::uint32_t wakes() const { return m_wakes.load(std::memory_order_relaxed); }

    // Producer side: how long one callback took, for the figures.
    void note_callback_us(std::uint64_t us)
    {
        auto& bucket = m_callback_buckets[bucket_of(us)];
        bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (us > m_callback_max_us.load(std::memory_order_relaxed))
            m_callback_max_us.store(us, std::memory_order_relaxed);
    }
    [[nodiscard]] HandOverFigures figures() const
    {
        HandOverFigures out { .capacity_frames = m_frames.size(),
            .peak_frames = peak_frames(),
            .longest_wait_us = m_longest_wait_us.load(std::memory_order_relaxed),
            .callback_max_us = m_callback_max_us.load(std::memory_order_relaxed) };
        for (auto const& bucket : m_callback_buckets)
            out.callbacks += bucket.load(std::memory_order_relaxed);
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += m_callback_buckets[i].load(std::memory_order_relaxed);
            if (seen * 100 >= out.callbacks * 99) {
                out.callback_p99_us = std::min<std::uint64_t>(bucket_top(i), out.callback_max_us);
                break;
            }
        }
        return out;
    }

    // Set once the stream is gone: no chunk will be pushed any more.
    void close_input()
    {
        m_input_closed.store(true, std::memory_order_release);
        wake();
    }
    [[nodiscard]] bool input_closed() const { return m_input_closed.load(std::memory_order_acquire); }

    // Any thread.
    [[nodiscard]] std::size_t queued_chunks() const
    {
        return static_cast<std::size_t>(m_chunk_tail.load(std::memory_order_acquire) - m_chunk_head.load(std::memory_order_acquire));
    }
    [[nodiscard]] std::size_t free_frames() const
    {
        return m_frames.size() - static_cast<std::size_t>(m_frame_tail.load(std::memory_order_acquire) - m_frame_head.load(std::memory_order_acquire));
    }
    [[nodiscard]] std::size_t capacity_frames() const { return m_frames.size(); }
    // The most frames ever queued at once.
    [[nodiscard]] std::size_t peak_frames() const { return static_cast<std::size_t>(m_peak_frames.load(std::memory_order_relaxed)); }

private:
    struct Chunk {
        std::uint64_t frame_start;
        std::size_t frames;
        std::uint64_t queued_at_us;
    };

    void wake()
    {
        m_wakes.fetch_add(1, std::memory_order_seq_cst);
        if (m_sleeping.load(std::memory_order_seq_cst))
            (void)::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&m_wakes); }

    // Callback durations: 5 us steps up to 10 ms, then 1 ms steps up to 1 s.
    static constexpr std::uint64_t kFineUs = 5;
    static constexpr std::size_t kFineBuckets = 2'000;
    static constexpr std::uint64_t kCoarseUs = 1'000;
    static constexpr std::size_t kBuckets = kFineBuckets + 990;
    static constexpr std::size_t bucket_of(std::uint64_t us)
    {
        if (us < kFineUs * kFineBuckets)
            return static_cast<std::size_t>(us / kFineUs);
        return std::min<std::size_t>(kFineBuckets + static_cast<std::size_t>((us - kFineUs * kFineBuckets) / kCoarseUs), kBuckets - 1);
    }
    static constexpr std::uint64_t bucket_top(std::size_t i)
    {
        return i < kFineBuckets ? (i + 1) * kFineUs : kFineUs * kFineBuckets + (i - kFineBuckets + 1) * kCoarseUs;
    }

    std::vector<float> m_frames;
    std::vector<Chunk> m_chunks;
    alignas(64) std::atomic<std::uint64_t> m_frame_head { 0 }; // written by the consumer
    std::atomic<std::uint64_t> m_chunk_head { 0 };
    alignas(64) std::atomic<std::uint64_t> m_frame_tail { 0 }; // written by the producer
    std::atomic<std::uint64_t> m_chunk_tail { 0 };
    std::atomic<std::uint64_t> m_peak_frames { 0 };
    std::array<std::atomic<std::uint64_t>, kBuckets> m_callback_buckets {};
    std::atomic<std::uint64_t> m_callback_max_us { 0 };
    alignas(64) std::atomic<std::uint64_t> m_longest_wait_us { 0 }; // written by the consumer
    std::atomic<std::uint64_t> m_last_pop_us { 0 };
    alignas(64) std::atomic<std::uint32_t> m_wakes { 0 };
    std::atomic<bool> m_sleeping { false };
    std::atomic<bool> m_input_closed { false };
    std::size_t const m_wake_frames;
    std::size_t m_unwoken_frames { 0 }; // the producer's own
    std::uint32_t m_seen_wakes { 0 };   // the consumer's own: the wakes it has answered
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
};

}
