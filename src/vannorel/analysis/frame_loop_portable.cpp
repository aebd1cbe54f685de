// The frame loop in portable scalar code, and the choice of the fastest
// kernels at run time: the widest vectors the processor has, but for small
// banks on a processor with AVX-512, which run AVX2's frames.
#include <cstdint>
#include <cstring>

#include "vannorel/analysis/frame_loop.h"

namespace vannorel {
namespace {

const LagKernels portableKernels{"portable", runFramesWithLanes<ScalarLanes>,
                                 nextCandidateWithLanes<ScalarLanes>,
                                 countShortRunCandidates<ScalarLanes>};

// Where the processor has both AVX-512 and AVX2: the AVX2 frames below
// avx512SmallestD, and the AVX-512 frames from there on. From D = 2 on,
// where the steady frames run, the AVX-512 frames measured 3 to 15 % faster
// a frame (bench/frame_cost.cpp on an AMD EPYC processor, the sets taking
// turns); D = 0 and 1 run no steady frames and keep AVX2, which measured
// within a few per cent of AVX-512 there. Every set gives the same bits, so
// the choice changes only the time.
constexpr std::int64_t avx512SmallestD = 2;

void runFastestFrames(FrameLoop& loop, const float* left, const float* right, std::int64_t count,
                      const CueSeries& out) {
    const LagKernels& set = loop.D < avx512SmallestD ? *avx2LagKernels() : *avx512LagKernels();
    set.runFrames(loop, left, right, count, out);
}

std::int64_t fastestNextCandidate(const float* cross, const float* shifted, float centre,
                                  std::int64_t from, std::int64_t n, const LagBound& bound) {
    return avx512LagKernels()->nextCandidate(cross, shifted, centre, from, n, bound);
}

unsigned fastestCountCandidates(const float* cross, const float* shifted, float centre,
                                std::int64_t n, const LagBound& bound) {
    return avx512LagKernels()->countCandidates(cross, shifted, centre, n, bound);
}

const LagKernels fastestKernels{"fastest", runFastestFrames, fastestNextCandidate,
                                fastestCountCandidates};

}  // namespace

const LagKernels& portableLagKernels() { return portableKernels; }

const LagKernels& fastestLagKernels() {
    if (avx512LagKernels() != nullptr && avx2LagKernels() != nullptr) return fastestKernels;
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
