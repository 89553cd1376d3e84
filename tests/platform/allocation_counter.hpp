#pragma once
// Counts the heap allocations made on the calling thread while counting is on, by
// replacing the global operator new. Include it in exactly one source file of a program.

#include <cstdlib>
#include <new>

// The replacement pair is malloc/free based on purpose; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nuvra::testing::allocations {
thread_local bool counting = false;
thread_local std::size_t count = 0;

// Counts what runs between construction and stop() (or destruction) on this thread.
class Counter {
public:
    Counter()
    {
        count = 0;
        counting = true;
    }
    ~Counter() { counting = false; }
    Counter(Counter const&) = delete;
    Counter& operator=(Counter const&) = delete;
    void pause() { counting = false; }
    void resume() { counting = true; }
    [[nodiscard]] std::size_t allocations() const { return count; }
};
}

void* operator new(std::size_t size)
{
    if (nuvra::testing::allocations::counting)
        ++nuvra::testing::allocations::count;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
