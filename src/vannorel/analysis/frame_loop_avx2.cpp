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

#define VANNOREL_POPCNT 1
#include "vannorel/numerics/avx2_code_begin.h"
#define VANNOREL_AVX2_LANES 1
#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels avx2Kernels{"avx2", runFramesWithLanes<Avx2Lanes>,
                             nextCandidateWithLanes<Avx2Lanes>,
                             countShortRunCandidates<Avx2Lanes>};

}  // namespace
}  // namespace vannorel
#include "vannorel/numerics/avx2_code_end.h"

namespace vannorel {

const LagKernels* avx2LagKernels() {
    return processorHasAvx2AndPopcnt() ? &avx2Kernels : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const LagKernels* avx2LagKernels() { return nullptr; }

}  // namespace vannorel

#endif
