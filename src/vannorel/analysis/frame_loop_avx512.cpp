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

#define VANNOREL_AVX512_VL_DQ_BW 1
#include "vannorel/numerics/avx512_code_begin.h"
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
#include "vannorel/numerics/avx512_code_end.h"

namespace vannorel {

const LagKernels* avx512LagKernels() {
    return processorHasAvx512WithVlDqBw() ? &avx512Kernels : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const LagKernels* avx512LagKernels() { return nullptr; }

}  // namespace vannorel

#endif
