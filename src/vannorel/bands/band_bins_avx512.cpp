// The loops of band_bin_loops.h compiled for AVX-512 (eight doubles per vector),
// run only where the processor reports AVX-512F; x86-64 only.
#include "vannorel/bands/band_bins.h"

#if defined(__GNUC__) && defined(__x86_64__)

// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX, could otherwise be the copy
// that the linker keeps for every caller.
#include "vannorel/numerics/bit_casts.h"

#include "vannorel/numerics/avx512_code_begin.h"

#include "vannorel/bands/band_bin_loops.h"

#include "vannorel/numerics/avx512_code_end.h"

namespace vannorel {

const BandBinLoops* avx512BandBins() {
    return processorHasAvx512f() ? &bandBinLoopsOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const BandBinLoops* avx512BandBins() { return nullptr; }

}  // namespace vannorel

#endif
