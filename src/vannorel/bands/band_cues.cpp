#include "vannorel/bands/band_cues.h"

#include <cmath>
#include <limits>

#include "vannorel/bands/band_cue_loops.h"

namespace vannorel {

bool fineItdIsAmbiguous(double itdMs, double periodMs, double headItdMs) {
    return ambiguousWithoutReference(itdMs, periodMs, headItdMs);
}

BandCue resolveBandCue(const CueResolution& rule, float fineItd, float fineIc, float envelopeItd,
                       float envelopeIc, float guideItd) {
    return resolved(rule, fineItd, fineIc, envelopeItd, envelopeIc, guideItd);
}

// The loops compiled for AVX-512 or AVX2 where this processor has them
// (band_cues_avx512.cpp, band_cues_avx2.cpp), those of every target
// (band_cue_loops.h) elsewhere.
void resolveBandCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                     const BandCueOutputs& out) {
    static const BandCuesLoop loop = avx512BandCues() ? avx512BandCues()
                                     : avx2BandCues() ? avx2BandCues()
                                                      : resolveBandCuesLoop<false>;
    loop(rule, in, n, out);
}

float guideOf(const BandCue& cue) {
    return cue.ambiguous ? std::numeric_limits<float>::quiet_NaN() : cue.itd;
}

}  // namespace vannorel
