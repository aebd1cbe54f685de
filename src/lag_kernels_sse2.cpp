// The frame loop with SSE2 lanes: four lags per step. Every x86 processor
// this program runs on has SSE2; other processors build none of this.
#include "lag_kernels.h"

#if defined(__SSE2__)

#include "cue_frame_loop.h"

namespace {

const LagKernels sse2Kernels{"sse2", runFramesWithLanes<Sse2Lanes>,
                             nextCandidateWithLanes<Sse2Lanes>};

}  // namespace

const LagKernels* sse2LagKernels() { return &sse2Kernels; }

#else

const LagKernels* sse2LagKernels() { return nullptr; }

#endif
