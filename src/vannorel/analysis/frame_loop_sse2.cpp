// The frame loop with SSE2 lanes: four lags per step. Every x86 processor
// this program runs on has SSE2; other processors build none of this.
#include "vannorel/analysis/kernel_sets.h"

#if defined(__SSE2__)

#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels sse2Kernels{"sse2", runFramesWithLanes<Sse2Lanes>,
                             nextCandidateWithLanes<Sse2Lanes>,
                             countShortRunCandidates<Sse2Lanes>};

}  // namespace

const LagKernels* sse2LagKernels() { return &sse2Kernels; }

}  // namespace vannorel

#else

namespace vannorel {

const LagKernels* sse2LagKernels() { return nullptr; }

}  // namespace vannorel

#endif
