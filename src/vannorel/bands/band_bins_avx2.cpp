// The loops of band_bin_loops.h compiled for AVX2 (four doubles per vector),
// run only where the processor reports AVX2; x86-64 only.
#include "vannorel/bands/band_bins.h"

#if defined(__GNUC__) && defined(__x86_64__)

// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX, could otherwise be the copy
// that the linker keeps for every caller.
#include "vannorel/numerics/bit_casts.h"

#include "vannorel/numerics/avx2_code_begin.h"

#include "vannorel/bands/band_bin_loops.h"

#include "vannorel/numerics/avx2_code_end.h"

namespace vannorel {

const BandBinLoops* avx2BandBins() {
    return processorHasAvx2() ? &bandBinLoopsOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const BandBinLoops* avx2BandBins() { return nullptr; }

}  // namespace vannorel

#endif
