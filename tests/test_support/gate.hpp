#pragma once
// Test helpers for the capture paths' worker threads: a gate a worker passes before each
// buffer (closed, it holds the worker: a disk as slow as the test wants), and a ramp of
// samples that tells every position apart.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace nuvra::testing {

class Gate {
public:
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // Waits while the gate is closed.
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open { true };
};

// count samples of a sawtooth over most of the s16 range.
inline std::vector<std::int16_t> ramp(std::size_t count)
{
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 263) % 60000) - 30000);
    return samples;
}

}
