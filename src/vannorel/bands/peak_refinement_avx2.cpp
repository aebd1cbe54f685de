// The loops of peak_refinement_loops.h compiled for AVX2 (four doubles
// per vector), run only where the processor reports AVX2; x86-64 only.
#include "vannorel/bands/peak_refinement.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include "vannorel/numerics/avx2_code_begin.h"

#include "vannorel/bands/peak_refinement_loops.h"

#include "vannorel/numerics/avx2_code_end.h"

namespace vannorel {

const PeakRefinementLoops* avx2PeakRefinement() {
    return processorHasAvx2() ? &peakRefinementLoopsOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const PeakRefinementLoops* avx2PeakRefinement() { return nullptr; }

}  // namespace vannorel

#endif
