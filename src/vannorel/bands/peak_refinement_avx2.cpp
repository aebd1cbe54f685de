// The loops of peak_refinement_loops.h compiled for AVX2 (four doubles
// per vector), run only where the processor reports AVX2; x86-64 only.
#include "vannorel/bands/peak_refinement.h"

#if defined(__GNUC__) && defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "vannorel/bands/peak_refinement_loops.h"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vannorel {

const PeakRefinementLoops* avx2PeakRefinement() {
    return __builtin_cpu_supports("avx2") ? &peakRefinementLoopsOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const PeakRefinementLoops* avx2PeakRefinement() { return nullptr; }

}  // namespace vannorel

#endif
