#include "vannorel/bands/band_cues.h"

#include <cmath>
#include <limits>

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

// Where a block lacks a source's values: every cue NaN and ambiguous.
static void cuesOfNoValues(std::int64_t n, const BandCueOutputs& out) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        out.itd[i] = none;
        out.ic[i] = none;
        out.ambiguous[i] = 1;
        if (out.guides) out.guides[i] = none;
    }
}

// The guides of the block's cues (guideOf).
static void guidesOf(std::int64_t n, const BandCueOutputs& out) {
    if (out.guides == nullptr) return;
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) out.guides[i] = out.ambiguous[i] ? none : out.itd[i];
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
    for (std::int64_t i = 0; i < n; ++i) {
        out.itd[i] = in.envelopeItd[i];
        out.ic[i] = in.envelopeIc[i];
        out.ambiguous[i] = static_cast<std::uint8_t>(
            !(std::fabs(static_cast<double>(in.envelopeItd[i])) <= head));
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
    for (std::int64_t i = 0; i < n; ++i) {
        out.itd[i] = in.fineItd[i];
        out.ic[i] = in.fineIc[i];
        out.ambiguous[i] = ambiguousOfAll(static_cast<double>(in.fineItd[i]), period, head);
    }
    guidesOf(n, out);
}

void resolveBandCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                     const BandCueOutputs& out) {
    if (rule.source == BandCueSource::envelope) {
        envelopeCues(rule, in, n, out);
        return;
    }
    if (rule.source == BandCueSource::fine && in.guideItd == nullptr) {
        unguidedFineCues(rule, in, n, out);
        return;
    }
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const BandCue cue = resolved(rule, in.fineItd ? in.fineItd[i] : none,
                                     in.fineIc ? in.fineIc[i] : none,
                                     in.envelopeItd ? in.envelopeItd[i] : none,
                                     in.envelopeIc ? in.envelopeIc[i] : none,
                                     in.guideItd ? in.guideItd[i] : none);
        out.itd[i] = cue.itd;
        out.ic[i] = cue.ic;
        out.ambiguous[i] = cue.ambiguous ? 1 : 0;
        if (out.guides) out.guides[i] = guideOf(cue);
    }
}

float guideOf(const BandCue& cue) {
    return cue.ambiguous ? std::numeric_limits<float>::quiet_NaN() : cue.itd;
}

}  // namespace vannorel
