// The frame loop with AVX2 lanes: eight lags per step. This file alone is
// compiled for AVX2 (with POPCNT, which every processor with AVX2 has), and
// its loop runs only where the processor reports both, so the same program
// still runs on every x86 processor.
#include "vannorel/analysis/kernel_sets.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)

// Every header with code for the rest of the program comes before the switch.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif
#define VANNOREL_AVX2_LANES 1
#define VANNOREL_POPCNT 1
#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels avx2Kernels{"avx2", runFramesWithLanes<Avx2Lanes>,
                             nextCandidateWithLanes<Avx2Lanes>,
                             countShortRunCandidates<Avx2Lanes>};

}  // namespace
}  // namespace vannorel
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vannorel {

const LagKernels* avx2LagKernels() {
    const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return supported ? &avx2Kernels : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const LagKernels* avx2LagKernels() { return nullptr; }

}  // namespace vannorel

#endif
