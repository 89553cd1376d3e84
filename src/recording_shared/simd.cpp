/*
 * Combines what the CPU supports with a process-wide switch that starts on.
 */
#include "recording_shared/simd.hpp"

#include <atomic>

namespace nuvra::recording_shared {

namespace {

std::atomic<bool> g_allowed { true };

bool cpu_has_avx2_fma()
{
#if defined(__x86_64__)
    // Detected once, on the first call.
    static bool const has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

}

bool avx2_enabled() { return cpu_has_avx2_fma() && g_allowed.load(std::memory_order_relaxed); }

// Can't turn AVX2 on where the CPU lacks it.
void set_avx2_allowed(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }

}
