// The frame loop in portable scalar code, and the choice of the fastest
// kernels at run time.
#include <cstring>

#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels portableKernels{"portable", runFramesWithLanes<ScalarLanes>,
                                 nextCandidateWithLanes<ScalarLanes>,
                                 countShortRunCandidates<ScalarLanes>};

}  // namespace

const LagKernels& portableLagKernels() { return portableKernels; }

const LagKernels& fastestLagKernels() {
    if (const LagKernels* avx512 = avx512LagKernels()) return *avx512;
    if (const LagKernels* avx2 = avx2LagKernels()) return *avx2;
    if (const LagKernels* sse2 = sse2LagKernels()) return *sse2;
    return portableKernels;
}

const LagKernels* lagKernelsNamed(const char* name) {
    if (std::strcmp(name, "fastest") == 0) return &fastestLagKernels();
    if (std::strcmp(name, "portable") == 0) return &portableKernels;
    if (std::strcmp(name, "sse2") == 0) return sse2LagKernels();
    if (std::strcmp(name, "avx2") == 0) return avx2LagKernels();
    if (std::strcmp(name, "avx512") == 0) return avx512LagKernels();
    return nullptr;
}

}  // namespace vannorel
