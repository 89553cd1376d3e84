/*
 * Holds one GObject reference and gives it back once. Copying is deleted, so a reference moves
 * between holders and leaves the source null; adopt() and ref() are the ways in for a raw pointer.
 */
#pragma once
// Owning holder for GObject references (g_object_unref on release).

#include <glib-object.h>
#include <utility>

namespace nuvra::host::gtk {

template<typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes ownership of a reference the caller already holds.
    static GObjectPtr adopt(T* ptr) { return GObjectPtr(ptr); }
    // Adds a reference of its own.
    static GObjectPtr ref(T* ptr) { return GObjectPtr(ptr ? static_cast<T*>(g_object_ref(ptr)) : nullptr); }

    GObjectPtr(GObjectPtr&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    GObjectPtr& operator=(GObjectPtr&& other) noexcept
    {
        // Without this check a self-move would release the reference and leave the holder empty.
        if (this != &other) {
            reset();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }
    GObjectPtr(GObjectPtr const&) = delete;
    GObjectPtr& operator=(GObjectPtr const&) = delete;
    ~GObjectPtr() { reset(); }

    void reset()
    {
        // The member is nulled before the unref, so code run by the object's disposal finds the
        // holder already empty.
        if (m_ptr)
            g_object_unref(std::exchange(m_ptr, nullptr));
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    explicit GObjectPtr(T* ptr)
        : m_ptr(ptr)
    {
    }
    T* m_ptr { nullptr };
};

}
