// The frame loop in portable scalar code, and the choice of the fastest
// kernels at run time.
#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels portableKernels{"portable", runFramesWithLanes<ScalarLanes>,
                                 nextCandidateWithLanes<ScalarLanes>};

}  // namespace

const LagKernels& portableLagKernels() { return portableKernels; }

const LagKernels& fastestLagKernels() {
    if (const LagKernels* avx512 = avx512LagKernels()) return *avx512;
    if (const LagKernels* avx2 = avx2LagKernels()) return *avx2;
    if (const LagKernels* sse2 = sse2LagKernels()) return *sse2;
    return portableKernels;
}

}  // namespace vannorel
