#pragma once
// Counts the heap allocations made on the calling thread while counting is on: the
// real-time paths' budget of none is checked with it. The program's replacement of the
// global operator new (test_support/replace_operator_new.hpp, in one source of the
// program) feeds these counters.

#include <cstddef>

namespace nuvra::testing::allocations {

extern thread_local bool counting;
extern thread_local std::size_t count;

// Counts what runs on this thread between construction and pause() (or destruction).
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
