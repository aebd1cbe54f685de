// The loops of peak_refinement_loops.h compiled for AVX-512 (eight doubles
// per vector), run only where the processor reports AVX-512F; x86-64 only.
#include "vannorel/bands/peak_refinement.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include "vannorel/numerics/avx512_code_begin.h"

#include "vannorel/bands/peak_refinement_loops.h"

#include "vannorel/numerics/avx512_code_end.h"

namespace vannorel {

const PeakRefinementLoops* avx512PeakRefinement() {
    return processorHasAvx512f() ? &peakRefinementLoopsOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const PeakRefinementLoops* avx512PeakRefinement() { return nullptr; }

}  // namespace vannorel

#endif
