#pragma once
// Audio buffers passed between a real-time callback and the thread that consumes them:
// Count buffers of a fixed number of frames, allocated once, travelling by index through
// two single-producer single-consumer rings (free → callback → filled → consumer → free).
// Each ring holds as many slots as there are buffers, so a push never finds it full. The
// callback side never blocks, allocates or calls the system.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvra::audio_v3::shared {

struct AudioBuffer {
    std::vector<float> frames; // sized once to the exchange's capacity, never grown
    std::size_t size { 0 };
};

template<std::size_t Count>
class BasicBufferExchange {
    static_assert(Count > 0 && Count <= 255);

public:
    explicit BasicBufferExchange(std::size_t frames_per_buffer)
        : m_frames_per_buffer(frames_per_buffer)
    {
        for (std::size_t i = 0; i < Count; ++i) {
            m_buffers[i].frames.resize(frames_per_buffer);
            m_free.push(static_cast<std::uint8_t>(i));
        }
    }
    BasicBufferExchange(BasicBufferExchange const&) = delete;
    BasicBufferExchange& operator=(BasicBufferExchange const&) = delete;

    // Callback side.
    [[nodiscard]] AudioBuffer* take_free()
    {
        std::uint8_t index = 0;
        return m_free.pop(index) ? &m_buffers[index] : nullptr;
    }
    void submit(AudioBuffer* buffer) { m_filled.push(index_of(buffer)); }
    // A buffer the callback took but does not fill after all.
    void return_unused(AudioBuffer* buffer) { give_back(buffer); }

    // Consumer side.
    [[nodiscard]] AudioBuffer* take_filled()
    {
        std::uint8_t index = 0;
        return m_filled.pop(index) ? &m_buffers[index] : nullptr;
    }
    void give_back(AudioBuffer* buffer)
    {
        buffer->size = 0;
        m_free.push(index_of(buffer));
    }

    // Set once the stream is gone: no buffer will be submitted any more.
    void close_input() { m_input_closed.store(true, std::memory_order_release); }
    [[nodiscard]] bool input_closed() const { return m_input_closed.load(std::memory_order_acquire); }

    [[nodiscard]] std::size_t free_buffers() const { return m_free.size(); }
    [[nodiscard]] std::size_t filled_buffers() const { return m_filled.size(); }
    [[nodiscard]] std::size_t frames_per_buffer() const { return m_frames_per_buffer; }
    [[nodiscard]] static constexpr std::size_t buffer_count() { return Count; }

private:
    class Ring {
    public:
        void push(std::uint8_t index)
        {
            std::uint64_t const tail = m_tail.load(std::memory_order_relaxed);
            m_slots[tail % Count] = index;
            m_tail.store(tail + 1, std::memory_order_release);
        }
        [[nodiscard]] bool pop(std::uint8_t& index)
        {
            std::uint64_t const head = m_head.load(std::memory_order_relaxed);
            if (head == m_tail.load(std::memory_order_acquire))
                return false;
            index = m_slots[head % Count];
            m_head.store(head + 1, std::memory_order_release);
            return true;
        }
        [[nodiscard]] std::size_t size() const
        {
            return static_cast<std::size_t>(m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_acquire));
        }

    private:
        std::array<std::uint8_t, Count> m_slots {};
        alignas(64) std::atomic<std::uint64_t> m_head { 0 }; // next to pop
        alignas(64) std::atomic<std::uint64_t> m_tail { 0 }; // next to push
    };

    std::uint8_t index_of(AudioBuffer const* buffer) const { return static_cast<std::uint8_t>(buffer - m_buffers.data()); }

    std::size_t m_frames_per_buffer;
    std::array<AudioBuffer, Count> m_buffers;
    Ring m_free;
    Ring m_filled;
    std::atomic<bool> m_input_closed { false };
};

}
