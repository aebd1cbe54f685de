// The kernel sets of the cue analysis: the frame loop compiled once for
// each instruction set (frame_loop_<set>.cpp, over the lane types of
// kernels/lag_lanes.h): portable scalar code for every platform, SSE2 for
// every x86 processor, AVX2 and AVX-512 where the processor has them, chosen
// at run time. All give the same bits (kernels/lag_formulas.h).
#pragma once

#include <cstdint>

#include "vannorel/analysis/signal_records.h"
#include "vannorel/kernels/lag_formulas.h"

namespace vannorel {

struct FrameLoop;

struct LagKernels {
    const char* name;

    // The next count frames of a started loop (frame_loop_state.h): frame i
    // reads left[i .. i + 2D] and right[i .. i + 2D] (all of them admitted)
    // and stores its values at index i of out's four arrays.
    void (*runFrames)(FrameLoop& loop, const float* left, const float* right, std::int64_t count,
                      const CueSeries& out);

    // First index i in from..n-1 that the bound does not exclude (centre is
    // the centre energy shared by all n entries), or n when there is none.
    std::int64_t (*nextCandidate)(const float* cross, const float* shifted, float centre,
                                  std::int64_t from, std::int64_t n, const LagBound& bound);

    // How many indices in 0..n-1 the bound does not exclude, as the steady
    // frames count them (short runs in one masked vector where the lanes
    // have one).
    unsigned (*countCandidates)(const float* cross, const float* shifted, float centre,
                                std::int64_t n, const LagBound& bound);
};

// Scalar kernels, available everywhere.
const LagKernels& portableLagKernels();
// Vector kernels, or nullptr where the processor (or the build) lacks them.
const LagKernels* sse2LagKernels();
const LagKernels* avx2LagKernels();
const LagKernels* avx512LagKernels();
// The fastest kernels this processor runs: its widest set, except on a
// processor with AVX-512 and AVX2, where a set named "fastest" runs the
// AVX2 frames for D < 2 and the AVX-512 frames from D = 2 on.
const LagKernels& fastestLagKernels();
// The kernels of one name: fastest, portable, sse2, avx2 or avx512; nullptr
// for another name or a set this processor (or the build) lacks.
const LagKernels* lagKernelsNamed(const char* name);

}  // namespace vannorel
