// The loops of band_bin_loops.h compiled for AVX-512 (eight doubles per vector),
// run only where the processor reports AVX512F; x86-64 only.
#include "vannorel/bands/band_bins.h"

#if defined(__GNUC__) && defined(__x86_64__)

// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX, could otherwise be the copy
// that the linker keeps for every caller.
#include "vannorel/numerics/bit_casts.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,prefer-vector-width=512")
#endif

#include "vannorel/bands/band_bin_loops.h"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vannorel {

const BandBinLoops* avx512BandBins() {
    return __builtin_cpu_supports("avx512f") ? &bandBinLoopsOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const BandBinLoops* avx512BandBins() { return nullptr; }

}  // namespace vannorel

#endif
