// The loops of band_cue_loops.h compiled for AVX-512 (eight doubles per
// vector), run only where the processor reports AVX-512F; x86-64 only.
#include "vannorel/bands/band_cues.h"

#if defined(__GNUC__) && defined(__x86_64__)

// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX, could otherwise be the copy
// that the linker keeps for every caller.
#include "vannorel/numerics/nearest_whole.h"

#include "vannorel/numerics/avx512_code_begin.h"

#include "vannorel/bands/band_cue_loops.h"

namespace vannorel {
namespace {

void resolveBandCuesHere(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                         const BandCueOutputs& out) {
    resolveBandCuesLoop<true>(rule, in, n, out);
}

}  // namespace
}  // namespace vannorel

#include "vannorel/numerics/avx512_code_end.h"

namespace vannorel {

BandCuesLoop avx512BandCues() {
    return processorHasAvx512f() ? resolveBandCuesHere : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

BandCuesLoop avx512BandCues() { return nullptr; }

}  // namespace vannorel

#endif
