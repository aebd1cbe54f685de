#include "vannorel/bands/band_cues.h"

#include <cmath>
#include <limits>

namespace vannorel {

namespace {

// Of a period: a reference further than this from the nearest alias of the
// fine ITD leaves the value ambiguous.
constexpr double referenceMargin = 0.3;

// The fine ITD moved by the whole periods that bring it nearest reference.
BandCue nearestAlias(const CueResolution& rule, float fineItd, float fineIc, float reference) {
    const double fine = static_cast<double>(fineItd);
    const double target = static_cast<double>(reference);
    const double periods = std::nearbyint((target - fine) / rule.periodMs);
    const auto itd = static_cast<float>(fine + periods * rule.periodMs);
    // The reference decides only when it lies clearly nearer one alias than
    // the next.
    const double miss = std::fabs(target - static_cast<double>(itd));
    const bool decided = miss <= referenceMargin * rule.periodMs;
    return BandCue{itd, fineIc,
                   !decided || !(std::fabs(static_cast<double>(itd)) <= rule.headItdMs)};
}

}  // namespace

bool fineItdIsAmbiguous(double itdMs, double periodMs, double headItdMs) {
    if (!(std::fabs(itdMs) <= headItdMs)) return true;
    return std::fabs(itdMs - periodMs) <= headItdMs || std::fabs(itdMs + periodMs) <= headItdMs;
}

BandCue resolveBandCue(const CueResolution& rule, float fineItd, float fineIc, float envelopeItd,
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
    return BandCue{fineItd, fineIc,
                   fineItdIsAmbiguous(static_cast<double>(fineItd), rule.periodMs, rule.headItdMs)};
}

float guideOf(const BandCue& cue) {
    return cue.ambiguous ? std::numeric_limits<float>::quiet_NaN() : cue.itd;
}

}  // namespace vannorel
