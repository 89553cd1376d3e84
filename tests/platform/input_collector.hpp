/*
 * Hands out two callbacks that record into one object, and accessors that read the record back
 * from the test's thread. One mutex guards all the recorded vectors, and both callbacks signal the
 * condition variable that the wait functions sleep on. Accessors return copies, so a result stays
 * fixed while the stream goes on adding data.
 */
#pragma once
// Test side of an input stream: keeps every sample and callback size it was given, and the
// errors, and lets the test wait for them.

#include "platform/audio_input.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nuvra::platform::testing {

class InputCollector {
public:
    // The returned callback holds a bare pointer to this collector, so the collector must outlive
    // the stream that calls it. The same goes for error_callback().
    DataCallback data_callback()
    {
        return [this](InputSamples samples) {
            std::lock_guard lock(m_mutex);
            std::visit(
                [&](auto span) {
                    // Every sample type is flattened to raw bytes, while the callback size is kept
                    // in samples of the delivered type: a span of 4 samples of 16 bits adds 8
                    // bytes and records 4.
                    auto const* bytes = reinterpret_cast<std::byte const*>(span.data());
                    m_bytes.insert(m_bytes.end(), bytes, bytes + span.size_bytes());
                    m_callback_samples.push_back(span.size());
                },
                samples);
            m_changed.notify_all();
        };
    }

    ErrorCallback error_callback()
    {
        return [this](std::string const& message) {
            std::lock_guard lock(m_mutex);
            m_errors.push_back(message);
            m_errors_at_data.push_back(m_bytes.size());
            m_changed.notify_all();
        };
    }

    // Waits until at least `bytes` bytes arrived; false on time-out.
    bool wait_for_bytes(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_bytes.size() >= bytes; });
    }

    bool wait_for_error(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return !m_errors.empty(); });
    }

    std::vector<std::byte> bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    template<typename T>
    std::vector<T> samples() const
    {
        std::lock_guard lock(m_mutex);
        // The division drops a trailing partial sample: 7 bytes read as 16-bit values give 3. T
        // must be the stream's sample type, since the bytes are copied without conversion.
        std::vector<T> out(m_bytes.size() / sizeof(T));
        std::memcpy(out.data(), m_bytes.data(), out.size() * sizeof(T));
        return out;
    }
    std::vector<std::size_t> callback_samples() const
    {
        std::lock_guard lock(m_mutex);
        return m_callback_samples;
    }
    std::size_t callbacks() const
    {
        std::lock_guard lock(m_mutex);
        return m_callback_samples.size();
    }
    std::vector<std::string> errors() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    // Bytes that had arrived when each error was reported.
    std::vector<std::size_t> errors_at_data() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors_at_data;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::byte> m_bytes;
    std::vector<std::size_t> m_callback_samples;
    std::vector<std::string> m_errors;
    std::vector<std::size_t> m_errors_at_data;
};

}
