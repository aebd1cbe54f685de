// The frame loop with AVX-512 lanes: sixteen lags per step. This file alone
// is compiled for AVX-512 (F, VL, DQ, BW, with POPCNT), and its loop runs
// only where the processor reports all five, so the same program still runs
// on every x86-64 processor. Not built for 32-bit x86: there only eight vector registers
// exist, and that target keeps the SSE2 and AVX2 kernels.
#include "vannorel/analysis/kernel_sets.h"

#if defined(__GNUC__) && defined(__x86_64__)

// Every header with code for the rest of the program comes before the switch.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__clang__)
#pragma clang attribute push(                                                 \
    __attribute__((target("avx2,popcnt,avx512f,avx512vl,avx512dq,avx512bw"))), \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt,avx512f,avx512vl,avx512dq,avx512bw")
// GCC's AVX-512 intrinsics fill the lanes they leave alone from a register
// that they initialise from itself, which its own warning then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#define VANNOREL_AVX512_LANES 1
#define VANNOREL_POPCNT 1
#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels avx512Kernels{"avx512", runFramesWithLanes<Avx512Lanes>,
                               nextCandidateWithLanes<Avx512Lanes>,
                               countShortRunCandidates<Avx512Lanes>};

}  // namespace
}  // namespace vannorel
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vannorel {

const LagKernels* avx512LagKernels() {
    const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("popcnt");
    return supported ? &avx512Kernels : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const LagKernels* avx512LagKernels() { return nullptr; }

}  // namespace vannorel

#endif
