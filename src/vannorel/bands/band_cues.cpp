#include "vannorel/bands/band_cues.h"

#include <cmath>
#include <limits>

#include "vannorel/bands/band_cue_loops.h"
#include "vannorel/numerics/nearest_whole.h"

namespace vannorel {

namespace {

// The fine ITD moved by the whole periods that bring it nearest reference.
BandCue nearestAlias(const CueResolution& rule, float fineItd, float fineIc, float reference) {
    const double fine = static_cast<double>(fineItd);
    const double target = static_cast<double>(reference);
    const double periods = nearestWhole((target - fine) / rule.periodMs);
    const auto itd = static_cast<float>(fine + periods * rule.periodMs);
    // The reference decides only when it lies clearly nearer one alias than
    // the next.
    const double miss = std::fabs(target - static_cast<double>(itd));
    const bool decided = miss <= referenceMargin * rule.periodMs;
    return BandCue{itd, fineIc,
                   !decided || !(std::fabs(static_cast<double>(itd)) <= rule.headItdMs)};
}

bool ambiguousWithoutReference(double itdMs, double periodMs, double headItdMs) {
    if (!(std::fabs(itdMs) <= headItdMs)) return true;
    return std::fabs(itdMs - periodMs) <= headItdMs || std::fabs(itdMs + periodMs) <= headItdMs;
}

inline BandCue resolved(const CueResolution& rule, float fineItd, float fineIc, float envelopeItd,
                        float envelopeIc, float guideItd) {
    if (rule.source == BandCueSource::envelope) {
        return BandCue{envelopeItd, envelopeIc,
                       !(std::fabs(static_cast<double>(envelopeItd)) <= rule.headItdMs)};
    }
    if (std::isfinite(fineItd)) {
        if (std::isfinite(guideItd)) return nearestAlias(rule, fineItd, fineIc, guideItd);
        if (rule.source == BandCueSource::both && envelopeIc > rule.envelopeIcThreshold &&
            std::isfinite(envelopeItd)) {
            return nearestAlias(rule, fineItd, fineIc, envelopeItd);
        }
    }
    return BandCue{fineItd, fineIc, ambiguousWithoutReference(static_cast<double>(fineItd),
                                                              rule.periodMs, rule.headItdMs)};
}

}  // namespace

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
    static const int width = avx512BandCues() ? 8 : avx2BandCues() ? 4 : 1;
    if (width == 8) return resolveBandCuesAvx512(rule, in, n, out);
    if (width == 4) return resolveBandCuesAvx2(rule, in, n, out);
    resolveBandCuesLoop(rule, in, n, out);
}

float guideOf(const BandCue& cue) {
    return cue.ambiguous ? std::numeric_limits<float>::quiet_NaN() : cue.itd;
}

}  // namespace vannorel
