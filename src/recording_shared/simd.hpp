#pragma once
// Whether the AVX2 + FMA paths of the audio pipeline run. They are chosen at run time, so
// one build serves every x86-64 CPU; elsewhere the portable code runs.

namespace nuvra::recording_shared {

// The CPU has AVX2 and FMA, and they are allowed.
[[nodiscard]] bool avx2_enabled();
// Tests and benchmarks run the portable code with false. Resamplers built before the
// change keep their choice.
void set_avx2_allowed(bool allowed);

}
