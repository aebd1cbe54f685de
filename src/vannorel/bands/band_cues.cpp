#include "vannorel/bands/band_cues.h"

#include <cmath>

namespace vannorel {

namespace {

// Of a period: an envelope ITD further than this from the nearest alias of
// the fine ITD leaves the value ambiguous.
constexpr double envelopeMargin = 0.3;

}  // namespace

bool fineItdIsAmbiguous(double itdMs, double periodMs, double headItdMs) {
    if (!(std::fabs(itdMs) <= headItdMs)) return true;
    return std::fabs(itdMs - periodMs) <= headItdMs || std::fabs(itdMs + periodMs) <= headItdMs;
}

BandCue resolveBandCue(const CueResolution& rule, float fineItd, float fineIc, float envelopeItd,
                       float envelopeIc) {
    const double head = rule.headItdMs;
    switch (rule.source) {
        case BandCueSource::envelope:
            return BandCue{envelopeItd, envelopeIc,
                           !(std::fabs(static_cast<double>(envelopeItd)) <= head)};
        case BandCueSource::both:
            if (envelopeIc > rule.envelopeIcThreshold && std::isfinite(envelopeItd) &&
                std::isfinite(fineItd)) {
                const double fine = static_cast<double>(fineItd);
                const double periods =
                    std::nearbyint((static_cast<double>(envelopeItd) - fine) / rule.periodMs);
                const auto itd = static_cast<float>(fine + periods * rule.periodMs);
                // The envelope decides only when it lies clearly nearer one
                // alias than the next.
                const double miss = std::fabs(static_cast<double>(envelopeItd) -
                                              static_cast<double>(itd));
                const bool decided = miss <= envelopeMargin * rule.periodMs;
                return BandCue{itd, fineIc,
                               !decided || !(std::fabs(static_cast<double>(itd)) <= head)};
            }
            break;
        case BandCueSource::fine:
            break;
    }
    return BandCue{fineItd, fineIc,
                   fineItdIsAmbiguous(static_cast<double>(fineItd), rule.periodMs, head)};
}

}  // namespace vannorel
