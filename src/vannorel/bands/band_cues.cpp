#include "vannorel/bands/band_cues.h"

#include <cmath>
#include <limits>

#include "vannorel/bands/peak_refinement_loops.h"
#include "vannorel/numerics/nearest_whole.h"

namespace vannorel {

namespace {

// Of a period: a reference further than this from the nearest alias of the
// fine ITD leaves the value ambiguous.
constexpr double referenceMargin = 0.3;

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

// The loops below read their arrays through local pointers that no store
// of theirs can change (the outputs never overlap the inputs), so that the
// compiler takes several values per vector.

// Where a block lacks a source's values: every cue NaN and ambiguous.
static void cuesOfNoValues(std::int64_t n, const BandCueOutputs& out) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        itd[i] = none;
        ic[i] = none;
        ambiguous[i] = 1;
    }
    if (out.guides == nullptr) return;
    float* __restrict guides = out.guides;
    for (std::int64_t i = 0; i < n; ++i) guides[i] = none;
}

// The guides of the block's cues (guideOf).
static void guidesOf(std::int64_t n, const BandCueOutputs& out) {
    if (out.guides == nullptr) return;
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float* __restrict itd = out.itd;
    const std::uint8_t* __restrict ambiguous = out.ambiguous;
    float* __restrict guides = out.guides;
    for (std::int64_t i = 0; i < n; ++i) guides[i] = select(mask32(ambiguous[i] != 0), none, itd[i]);
}

// The blocks whose every value takes one way through resolved(): the
// envelope's cue, and the fine structure's without a guide or an envelope.
static void envelopeCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                         const BandCueOutputs& out) {
    if (in.envelopeItd == nullptr || in.envelopeIc == nullptr) {
        cuesOfNoValues(n, out);
        return;
    }
    const double head = rule.headItdMs;
    const float* __restrict fromItd = in.envelopeItd;
    const float* __restrict fromIc = in.envelopeIc;
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        itd[i] = fromItd[i];
        ic[i] = fromIc[i];
        ambiguous[i] =
            static_cast<std::uint8_t>(!(std::fabs(static_cast<double>(fromItd[i])) <= head));
    }
    guidesOf(n, out);
}

// ambiguousWithoutReference's answer with every comparison made, so that
// the loop below runs without a branch per value.
inline std::uint8_t ambiguousOfAll(double itd, double period, double head) {
    return static_cast<std::uint8_t>(!(std::fabs(itd) <= head) |
                                     (std::fabs(itd - period) <= head) |
                                     (std::fabs(itd + period) <= head));
}

static void unguidedFineCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                             const BandCueOutputs& out) {
    if (in.fineItd == nullptr || in.fineIc == nullptr) {
        cuesOfNoValues(n, out);
        return;
    }
    const double period = rule.periodMs;
    const double head = rule.headItdMs;
    const float* __restrict fromItd = in.fineItd;
    const float* __restrict fromIc = in.fineIc;
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        itd[i] = fromItd[i];
        ic[i] = fromIc[i];
        ambiguous[i] = ambiguousOfAll(static_cast<double>(fromItd[i]), period, head);
    }
    guidesOf(n, out);
}

// Whether x is finite (an exponent short of all ones): std::isfinite
// without a branch.
inline bool finite(float x) {
    constexpr std::int32_t exponent = 0x7f800000;
    return (bitsOf(x) & exponent) != exponent;
}

// nearestWhole without its branch: the same value for every double.
inline double nearestWholeOfAll(double x) {
    constexpr double wholeFrom = 4503599627370496.0;  // 2^52
    const double magnitude = std::fabs(x);
    const double rounded = std::copysign((magnitude + wholeFrom) - wholeFrom, x);
    return select(mask64(magnitude < wholeFrom), rounded, x);
}

// The fine structure's cues moved by a reference where there is one: the
// band below's guide (where guided), else the coherent envelope's ITD
// (where useEnvelope). resolved()'s answer for every value, each of its
// ways computed for every value and the right one selected, so that the
// loop has no branch per value.
template <bool guided, bool useEnvelope>
void referencedFineCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                        const BandCueOutputs& out) {
    const double period = rule.periodMs;
    const double head = rule.headItdMs;
    const double margin = referenceMargin * period;
    const float threshold = rule.envelopeIcThreshold;
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float* __restrict fineItd = in.fineItd;
    const float* __restrict fineIc = in.fineIc;
    const float* __restrict guideItd = in.guideItd;
    const float* __restrict envelopeItd = in.envelopeItd;
    const float* __restrict envelopeIc = in.envelopeIc;
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        const float fine = fineItd[i];
        const float guide = guided ? guideItd[i] : none;
        const bool hasGuide = finite(guide);
        bool coherent = false;
        float envelope = none;
        if (useEnvelope) {
            envelope = envelopeItd[i];
            coherent = (envelopeIc[i] > threshold) & finite(envelope);
        }
        const bool referenced = finite(fine) & (hasGuide | coherent);
        const auto target = static_cast<double>(select(mask32(hasGuide), guide, envelope));
        const auto from = static_cast<double>(fine);
        const double periods = nearestWholeOfAll((target - from) / period);
        const auto moved = static_cast<float>(from + periods * period);
        const auto movedItd = static_cast<double>(moved);
        const bool decided = std::fabs(target - movedItd) <= margin;
        const bool movedAmbiguous = !decided | !(std::fabs(movedItd) <= head);
        itd[i] = select(mask32(referenced), moved, fine);
        ic[i] = fineIc[i];
        const bool unmoved = !referenced;
        ambiguous[i] = static_cast<std::uint8_t>((referenced & movedAmbiguous) |
                                                 (unmoved & (ambiguousOfAll(from, period, head) != 0)));
    }
    guidesOf(n, out);
}

void resolveBandCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                     const BandCueOutputs& out) {
    if (rule.source == BandCueSource::envelope) {
        envelopeCues(rule, in, n, out);
        return;
    }
    const bool useEnvelope = rule.source == BandCueSource::both && in.envelopeItd != nullptr &&
                             in.envelopeIc != nullptr;
    const bool guided = in.guideItd != nullptr;
    if (!guided && !useEnvelope) {
        unguidedFineCues(rule, in, n, out);
    } else if (in.fineItd == nullptr || in.fineIc == nullptr) {
        cuesOfNoValues(n, out);
    } else if (guided && useEnvelope) {
        referencedFineCues<true, true>(rule, in, n, out);
    } else if (guided) {
        referencedFineCues<true, false>(rule, in, n, out);
    } else {
        referencedFineCues<false, true>(rule, in, n, out);
    }
}

float guideOf(const BandCue& cue) {
    return cue.ambiguous ? std::numeric_limits<float>::quiet_NaN() : cue.itd;
}

}  // namespace vannorel
