#pragma once
// A mutex bundled with the data it protects. Work that throws while holding the lock
// poisons it for good: later lockers get an error and decide what that means (usually a
// fixed "… lock is poisoned." text), the way a half-finished change is never trusted again.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace nuvra::support {

struct Poisoned { };

template<typename T>
class Guarded {
public:
    Guarded() = default;
    template<typename... Args>
    explicit Guarded(std::in_place_t, Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    // Runs fn(T&) under the lock. If fn throws, the lock is poisoned and the exception
    // is swallowed: the caller gets Poisoned, as does every later caller of with().
    template<typename Fn>
    [[nodiscard]] auto with(Fn&& fn) -> std::expected<std::invoke_result_t<Fn, T&>, Poisoned>
    {
        using R = std::invoke_result_t<Fn, T&>;
        std::lock_guard lock(m_mutex);
        if (m_poisoned.load(std::memory_order_relaxed))
            return std::unexpected(Poisoned {});
        try {
            if constexpr (std::is_void_v<R>) {
                fn(m_value);
                return {};
            } else {
                return fn(m_value);
            }
        } catch (...) {
            m_poisoned.store(true, std::memory_order_relaxed);
            return std::unexpected(Poisoned {});
        }
    }

    // Runs fn(T&) under the lock even when poisoned (for final clean-ups such as revoking
    // a credential). Exceptions from fn poison the lock and are swallowed.
    template<typename Fn>
    void with_ignoring_poison(Fn&& fn)
    {
        std::lock_guard lock(m_mutex);
        try {
            fn(m_value);
        } catch (...) {
            m_poisoned.store(true, std::memory_order_relaxed);
        }
    }

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_relaxed); }

    // For tests and for paths that must record a failure found outside with().
    void poison() { m_poisoned.store(true, std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned { false };
    T m_value {};
};

}
