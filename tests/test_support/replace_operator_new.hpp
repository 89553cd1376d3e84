#pragma once
// The program's replacement of the global operator new and delete (malloc and free
// underneath), feeding allocation_counter.hpp's counters. Include it in exactly one source
// of a program.

#include "test_support/allocation_counter.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

// The replacement pair below is malloc/free based on purpose; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nuvra::testing::allocations {
thread_local bool counting = false;
thread_local std::size_t count = 0;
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
