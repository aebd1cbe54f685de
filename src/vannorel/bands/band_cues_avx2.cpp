// The loops of band_cue_loops.h compiled for AVX2 (four doubles per vector), run only
// where the processor reports AVX2; x86-64 only.
#include "vannorel/bands/band_cues.h"

#if defined(__GNUC__) && defined(__x86_64__)

// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX, could otherwise be the copy
// that the linker keeps for every caller.
#include "vannorel/numerics/nearest_whole.h"

#include "vannorel/numerics/avx2_code_begin.h"

#include "vannorel/bands/band_cue_loops.h"

namespace vannorel {
namespace {

void resolveBandCuesHere(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                         const BandCueOutputs& out) {
    resolveBandCuesLoop<true>(rule, in, n, out);
}

}  // namespace
}  // namespace vannorel

#include "vannorel/numerics/avx2_code_end.h"

namespace vannorel {

BandCuesLoop avx2BandCues() {
    return processorHasAvx2() ? resolveBandCuesHere : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

BandCuesLoop avx2BandCues() { return nullptr; }

}  // namespace vannorel

#endif
