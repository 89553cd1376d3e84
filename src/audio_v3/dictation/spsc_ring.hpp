#pragma once
// A bounded single-producer single-consumer ring with non-blocking operations only: what
// the real-time audio callback and the capture thread hand buffers through. No locks, no
// allocation after construction.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

namespace nuvra::audio_v3::dictation {

template<typename T, std::size_t Capacity>
class SpscRing {
public:
    // Producer side. False when the ring is full.
    [[nodiscard]] bool try_push(T value)
    {
        std::size_t const tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) == Capacity)
            return false;
        m_slots[tail % Capacity] = value;
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side. None when the ring is empty.
    [[nodiscard]] std::optional<T> try_pop()
    {
        std::size_t const head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire))
            return std::nullopt;
        T value = m_slots[head % Capacity];
        m_head.store(head + 1, std::memory_order_release);
        return value;
    }

    [[nodiscard]] static constexpr std::size_t capacity() { return Capacity; }

private:
    std::array<T, Capacity> m_slots {};
    alignas(64) std::atomic<std::size_t> m_head { 0 }; // next slot to pop; written by the consumer
    alignas(64) std::atomic<std::size_t> m_tail { 0 }; // next slot to fill; written by the producer
};

}
