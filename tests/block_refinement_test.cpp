// The block forms of the band cue's numerics against their one-value forms:
// the same bits for every value, on every target, wherever a value fits, is
// clamped or cannot be fitted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vannorel/bands/band_cue_loops.h"
#include "vannorel/bands/band_cues.h"
#include "vannorel/bands/peak_refinement.h"
#include "vannorel/numerics/nearest_whole.h"
#include "vannorel/numerics/subsample_peak.h"

using namespace vannorel;

namespace {

// Compares object bytes, because == would call 0.0 and -0.0 equal and a NaN unequal to itself.
// Here -0.0 against 0.0 fails and two NaNs pass only with the same sign and payload. T must have
// no padding bytes, which holds for the float and double used here.
template <class T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Takes std::nearbyint in the default rounding mode as the reference: halves go to the even
// neighbour, so 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2, while -0.4 gives -0.0 and must keep that
// sign.
TEST(NearestWhole, IsNearbyintWithItsSignForEveryKindOfValue) {
    const double inf = std::numeric_limits<double>::infinity();
    // 0.49999999999999994 is the largest double below one half; adding 0.5 and cutting off the
    // fraction would wrongly make it 1. 4503599627370495.5 is 2^52 - 0.5, the last tie before
    // doubles run out of fraction bits, and it goes to the even 2^52. From there on finite values
    // are whole and must come back unchanged.
    const double cases[] = {0.0, -0.0, 0.4, -0.4, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5,
                            0.49999999999999994, 1e-300, -1e-300, 12345.5, 12346.5,
                            4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                            4503599627370497.0, 9007199254740993.0, 1e300, -1e300, inf, -inf,
                            std::numeric_limits<double>::denorm_min(), 2.6e-5 * 44100.0};
    for (double x : cases) {
        EXPECT_TRUE(sameBits(nearestWhole(x), std::nearbyint(x))) << x;
    }
    // A NaN is held only to being a NaN, since nothing here depends on its sign or payload; that
    // is why it is kept out of the table above.
    EXPECT_TRUE(std::isnan(nearestWhole(std::numeric_limits<double>::quiet_NaN())));
    // A sweep through fractions near the halves at several magnitudes.
    for (double scale : {1.0, 1024.0, 1099511627776.0}) {
        for (int i = -400; i <= 400; ++i) {
            // The tiny second term moves a value just off its tie. At scale 1, i = 20 gives 2.5 +
            // 2e-8, which must round to 3, while the exact 2.5 in the table above rounds to 2.
            const double x = scale * (static_cast<double>(i) / 8.0) + static_cast<double>(i) * 1e-9;
            EXPECT_TRUE(sameBits(nearestWhole(x), std::nearbyint(x))) << x;
        }
    }
}

// Triples of ratios around a peak: ones that fit, ones clamped to half a
// lag, and every way a fit is impossible.
struct Triples {
    // Parallel arrays: the same index in all three is one triple, so they must grow together. The
    // tests take the length from at alone and read the other two that far.
    std::vector<float> below, at, above;
};

// Returns 220 triples, 20 written out and 200 generated. The order is fixed, so an index printed
// by a failing test names the same triple on each run.
Triples edgeTriples() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    Triples t;
    // Each row is below, at, above. The rows include flat tops, dips, zero and negative centres,
    // and a NaN or an infinity in each position. With {-big, big, big} the difference of the first
    // two overflows single precision, and the square of 1e-30f underflows it to zero.
    const float cases[][3] = {
        {0.8f, 0.9f, 0.85f},  {0.85f, 0.9f, 0.8f}, {0.9f, 0.9f, 0.9f},   {0.95f, 0.9f, 0.95f},
        {0.0f, 0.1f, 0.9f},   {0.9f, 0.8f, 0.0f},  {nan, 0.9f, 0.8f},    {0.8f, 0.9f, nan},
        {0.5f, nan, 0.5f},    {0.1f, 0.0f, 0.2f},  {0.1f, -0.0f, 0.2f},  {0.1f, -0.5f, 0.2f},
        {inf, 0.9f, 0.8f},    {0.8f, 0.9f, -inf},  {0.8f, inf, 0.8f},    {-big, big, big},
        {1e-30f, 1e-30f, 0.0f}, {-1.0f, 1.0f, -1.0f}, {0.999f, 1.0f, 0.998f},
        {1e-45f, 2e-45f, 1e-45f}};
    for (const auto& c : cases) {
        t.below.push_back(c[0]);
        t.at.push_back(c[1]);
        t.above.push_back(c[2]);
    }
    // And a spread of ordinary peaks.
    std::uint32_t state = 7;
    // A fixed seed and unsigned arithmetic that wraps modulo 2^32 give the same sequence on every
    // target, so a failure can be repeated.
    for (int i = 0; i < 200; ++i) {
        float r[3];
        for (float& v : r) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly, and scaling by 2^-24, doubling and subtracting
            // 1 lose nothing, so the result lies in [-1, 1) with no rounding. The first state is
            // 1025555898, whose top bits are 4006077, giving about -0.522.
            v = static_cast<float>(state >> 8) * 0x1p-24f * 2.0f - 1.0f;
        }
        t.below.push_back(r[0]);
        // Only the centre is made non-negative; the neighbours keep their sign and may exceed it,
        // so these triples are not all true peaks.
        t.at.push_back(std::fabs(r[1]));
        t.above.push_back(r[2]);
    }
    return t;
}

// Runs each block function over all triples at once, then asks the one-value function for the same
// triple and compares bits, so the block forms may not differ even in the last place.
TEST(PeakRefinement, BlocksGiveEachPeaksOwnBits) {
    const Triples t = edgeTriples();
    const auto n = static_cast<std::int64_t>(t.at.size());
    std::vector<float> values(t.at.size());
    std::vector<double> offsets(t.at.size());
    std::vector<std::int32_t> lags(t.at.size());
    // 89 is 2 * 44 + 1, matching the 44 handed to the ITD functions below. The lags run from 0 to
    // 88 and start again, so both ends of the range occur, paired with different triples.
    for (std::size_t i = 0; i < lags.size(); ++i) lags[i] = static_cast<std::int32_t>(i % 89);
    std::vector<float> itds(t.at.size());
    // Down to the lowest and up to the highest band, and a fit that cannot be made.
    // (and a made-up fit whose angle runs backwards).
    for (const CosineFit fit : {cosineFitAt(80, 44100), cosineFitAt(7000, 44100),
                                CosineFit{3.141592653589793, 0.0}, CosineFit{-0.1, 0.2}}) {
        cosinePeakValues(fit, t.below.data(), t.at.data(), t.above.data(), values.data(), n);
        cosinePeakOffsetsOfBlock(fit, t.below.data(), t.at.data(), t.above.data(),
                                 offsets.data(), n);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const RefinedPeak one = cosinePeak(fit, t.below[i], t.at[i], t.above[i]);
            // The block form stores its values as floats, so the single result is narrowed the
            // same way before comparing; offsets stay double and are compared at full width.
            EXPECT_TRUE(sameBits(values[i], static_cast<float>(one.value))) << i;
            EXPECT_TRUE(sameBits(offsets[i], one.offset)) << i;
        }
    }
    parabolaPeakValues(t.below.data(), t.at.data(), t.above.data(), values.data(), n);
    parabolaPeakOffsets(t.below.data(), t.at.data(), t.above.data(), offsets.data(), n);
    // Reads the offsets the parabola call has just written, so it has to follow that call; the
    // loop below checks it against refinedItd with the same parabola offset.
    refinedItds(lags.data(), 44, offsets.data(), 44100, itds.data(), n);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const RefinedPeak one = parabolaPeak(t.below[i], t.at[i], t.above[i]);
        EXPECT_TRUE(sameBits(values[i], static_cast<float>(one.value))) << i;
        EXPECT_TRUE(sameBits(offsets[i], one.offset)) << i;
        EXPECT_TRUE(sameBits(itds[i], refinedItd(lags[i], 44, one.offset, 44100))) << i;
    }
}

// The loops compiled for one instruction set, null where this processor
// does not run them.
struct RefinementLoops {
    const char* name;
    // A function rather than a pointer to the loops, so that the processor is asked when the test
    // runs and not while this table is initialised.
    const PeakRefinementLoops* (*loops)();
};

const RefinementLoops refinementLoops[] = {
    {"avx512", avx512PeakRefinement},
    {"avx2", avx2PeakRefinement},
};

class WideRefinement : public ::testing::TestWithParam<RefinementLoops> {};

// The AVX-512 and AVX2 loops, where this processor has them, and with
// lengths that leave every remainder of a vector (and of the compiler's
// unrolled loops), give the same bits as the loops that every target runs.
TEST_P(WideRefinement, AvxLoopsGiveTheSameBits) {
    // GTEST_SKIP returns from the test body, so the dereference on the next line is reached only
    // with loops to run.
    if (GetParam().loops() == nullptr) GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    const PeakRefinementLoops& loops = *GetParam().loops();
    const Triples t = edgeTriples();
    std::vector<std::int32_t> lags(t.at.size());
    for (std::size_t i = 0; i < lags.size(); ++i) lags[i] = static_cast<std::int32_t>(i % 89);
    std::vector<std::int64_t> lengths;
    // Lengths 1 to 33 pass through each remainder of 16 floats, the width of an AVX-512 register,
    // and of 8 for AVX2. 33 is also one more than four AVX2 registers. The full 220 is added below
    // for a long run.
    for (std::int64_t n = 1; n <= 33; ++n) lengths.push_back(n);
    lengths.push_back(static_cast<std::int64_t>(t.at.size()));
    for (const CosineFit fit : {cosineFitAt(500, 44100), CosineFit{-0.1, 0.2}}) {
        for (std::int64_t n : lengths) {
            const auto size = static_cast<std::size_t>(n);
            // Sized to exactly n, with no spare room, and made anew for each length, so no result
            // from a longer or earlier run can stand in for one that was not written.
            std::vector<float> wide(size), wideItds(size);
            std::vector<double> wideOffsets(size);
            loops.cosineValues(fit, t.below.data(), t.at.data(), t.above.data(), wide.data(), n);
            loops.cosineOffsets(fit, t.below.data(), t.at.data(), t.above.data(),
                                wideOffsets.data(), n);
            // Uses the cosine offsets from the call above. It must stay ahead of the parabola
            // calls, which reuse wide and wideOffsets, and the cosine results must be checked
            // before then too.
            loops.itds(lags.data(), 44, wideOffsets.data(), 44100, wideItds.data(), n);
            for (std::size_t i = 0; i < size; ++i) {
                const RefinedPeak one = cosinePeak(fit, t.below[i], t.at[i], t.above[i]);
                EXPECT_TRUE(sameBits(wide[i], static_cast<float>(one.value))) << n << " " << i;
                EXPECT_TRUE(sameBits(wideOffsets[i], one.offset)) << n << " " << i;
                EXPECT_TRUE(sameBits(wideItds[i], refinedItd(lags[i], 44, one.offset, 44100)))
                    << n << " " << i;
            }
            loops.parabolaValues(t.below.data(), t.at.data(), t.above.data(), wide.data(), n);
            loops.parabolaOffsets(t.below.data(), t.at.data(), t.above.data(),
                                  wideOffsets.data(), n);
            for (std::size_t i = 0; i < size; ++i) {
                const RefinedPeak one = parabolaPeak(t.below[i], t.at[i], t.above[i]);
                EXPECT_TRUE(sameBits(wide[i], static_cast<float>(one.value))) << n << " " << i;
                EXPECT_TRUE(sameBits(wideOffsets[i], one.offset)) << n << " " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PeakRefinement, WideRefinement, ::testing::ValuesIn(refinementLoops),
                         [](const ::testing::TestParamInfo<RefinementLoops>& loops) {
                             // The name becomes the end of the test's full name, so it has to be
                             // unique in the table and made of letters, digits and underscores, as
                             // GoogleTest demands.
                             return std::string(loops.param.name);
                         });

// The band cue's loops for one instruction set, null where this processor
// does not run them.
struct BandCueLoops {
    const char* name;
    BandCuesLoop (*loop)();
};

// The first three rows wrap a loop in a captureless lambda, which converts to the plain function
// pointer the struct holds; they never yield null, so those tests always run. The avx rows may
// yield null and are then skipped.
const BandCueLoops bandCueLoops[] = {
    {"chosen", [] { return BandCuesLoop{resolveBandCues}; }},
    {"every_target", [] { return BandCuesLoop{resolveBandCuesLoop<false>}; }},
    {"every_target_in_vectors", [] { return BandCuesLoop{resolveBandCuesLoop<true>}; }},
    {"avx2", avx2BandCues},
    {"avx512", avx512BandCues},
};

class ResolveBandCues : public ::testing::TestWithParam<BandCueLoops> {};

// Holds a block loop to three things: it matches resolveBandCue value by value, shorter blocks
// match the start of the whole, and leaving out the guide output changes no ITD.
TEST_P(ResolveBandCues, BlocksGiveEachValuesCueAndGuide) {
    const BandCueLoops& loops = GetParam();
    const BandCuesLoop resolve = loops.loop();
    if (resolve == nullptr) GTEST_SKIP() << "no " << loops.name << " on this processor";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Fine ITDs that are unique, aliased, beyond the head, -0, not finite;
    // references on either side, undecided, absent; then references half a
    // period away (ties of the rounding to whole periods) and at the margin,
    // and values so large that the periods between them are whole already.
    const float big = 1e30f;
    // The four tables are read by column: one index is one case across fine, envelope, envelopeIc
    // and guide, so an entry added to one must be added to the others at the same place. Each
    // holds 27 entries.
    std::vector<float> fine = {0.1f, -0.4f, 0.85f, -0.0f, nan,  inf,  0.2f, 0.5f,
                                     -0.4f, 0.0f, 0.3f,  -0.9f, 0.45f, 0.7f, -0.2f, 0.6f,
                                     0.0f, 0.0f, -0.0f, 0.25f, 0.1f, -big, big, 0.3f,
                                     0.0f, 0.0f, 0.4f};
    // At index 16, fine 0 against 0.5 is exactly half a period apart when the period is 1 ms. At
    // index 24, 0 against 0.25 is the same tie when it is 0.5 ms.
    std::vector<float> envelope = {0.55f, 0.55f, -0.8f, 0.0f, 0.3f, 0.1f, -0.25f, 1.4f,
                                         0.2f,  nan,   0.31f, 0.1f, 0.5f, inf,  -0.0f,  0.6f,
                                         0.5f, 1.5f, -0.5f, 0.75f, 0.4f, big, -big, -inf,
                                         0.25f, -1.25f, 0.65f};
    // Values on both sides of the 0.85f threshold set below, and at index 15 the threshold itself.
    // Both are float literals, so that entry meets it exactly.
    std::vector<float> envelopeIc = {0.9f, 0.95f, 0.99f, 0.9f, 0.99f, 0.99f, 0.5f, 0.9f,
                                           0.9f, 0.9f,  nan,   0.9f, 0.86f, 0.9f,  0.9f,  0.85f,
                                           0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f,
                                           0.9f, 0.9f, 0.9f};
    // NaN stands for no guide at that entry, the same value the one-value call receives when the
    // whole guide array is left out.
    std::vector<float> guide = {nan,   0.55f, nan,  -0.0f, 0.2f, nan,  -0.28f, 1.45f,
                                      0.2f,  nan,   nan,  0.1f,  nan,  0.7f, nan,    -inf,
                                      0.5f, nan, -1.5f, nan, 0.4f, nan, big, nan,
                                      -0.25f, nan, 1.65f};
    // The table five times over, so that the vector loops run as well as
    // their remainders.
    for (std::vector<float>* values : {&fine, &envelope, &envelopeIc, &guide}) {
        // A copy is needed because a vector may not insert a range of its own elements. Four more
        // rounds take 27 entries to 135.
        const std::vector<float> once = *values;
        for (int copy = 1; copy < 5; ++copy) {
            values->insert(values->end(), once.begin(), once.end());
        }
    }
    // 0.97 appears nowhere in envelopeIc, so the resulting IC shows which of the two inputs it
    // came from.
    const std::vector<float> fineIc(fine.size(), 0.97f);
    const auto n = static_cast<std::int64_t>(fine.size());
    for (BandCueSource source :
         {BandCueSource::fine, BandCueSource::both, BandCueSource::envelope}) {
        // Gives periods of 2.5, 1 and 0.5 ms against a head limit of 0.8 ms. ITDs inside the head
        // span 1.6 ms, so at 2.5 ms no two of them are a period apart, while at 1 ms both 0.3 and
        // -0.7 lie inside.
        for (double cf : {400.0, 1000.0, 2000.0}) {
            for (bool guided : {false, true}) {
                CueResolution rule;
                rule.source = source;
                rule.periodMs = 1000.0 / cf;
                rule.headItdMs = 0.8;
                rule.envelopeIcThreshold = 0.85f;
                const bool hasFine = source != BandCueSource::envelope;
                const bool hasEnvelope = source != BandCueSource::fine;
                // An absent input is a null pointer to the block loop and a NaN to the one-value
                // form further down; the comparison holds the two to the same meaning.
                const BandCueInputs in{hasFine ? fine.data() : nullptr,
                                       hasFine ? fineIc.data() : nullptr,
                                       hasEnvelope ? envelope.data() : nullptr,
                                       hasEnvelope ? envelopeIc.data() : nullptr,
                                       guided ? guide.data() : nullptr};
                std::vector<float> itd(fine.size()), ic(fine.size()), guides(fine.size());
                std::vector<std::uint8_t> ambiguous(fine.size());
                resolve(rule, in, n,
                                BandCueOutputs{itd.data(), ic.data(), ambiguous.data(),
                                               guides.data()});
                for (std::size_t i = 0; i < fine.size(); ++i) {
                    const BandCue one = resolveBandCue(
                        rule, hasFine ? fine[i] : nan, hasFine ? fineIc[i] : nan,
                        hasEnvelope ? envelope[i] : nan, hasEnvelope ? envelopeIc[i] : nan,
                        guided ? guide[i] : nan);
                    EXPECT_TRUE(sameBits(itd[i], one.itd)) << cf << " " << i;
                    EXPECT_TRUE(sameBits(ic[i], one.ic)) << cf << " " << i;
                    // Compared as true or false, so a loop may mark ambiguity with any nonzero
                    // byte. The memcmp on shorter blocks is stricter: one loop must write the same
                    // byte at each length.
                    EXPECT_EQ(ambiguous[i] != 0, one.ambiguous) << cf << " " << i;
                    EXPECT_TRUE(sameBits(guides[i], guideOf(one))) << cf << " " << i;
                }
                // Every shorter block gives the same cues as the whole.
                for (std::int64_t m = 1; m < n; ++m) {
                    std::vector<float> part(fine.size()), partIc(fine.size());
                    std::vector<std::uint8_t> partAmbiguous(fine.size());
                    // Passes no guide output here as well, so these runs also cover a null guides
                    // pointer at each shorter length.
                    resolve(rule, in, m,
                                    BandCueOutputs{part.data(), partIc.data(),
                                                   partAmbiguous.data(), nullptr});
                    const auto size = static_cast<std::size_t>(m);
                    EXPECT_EQ(std::memcmp(part.data(), itd.data(), size * sizeof(float)), 0) << m;
                    EXPECT_EQ(std::memcmp(partIc.data(), ic.data(), size * sizeof(float)), 0) << m;
                    EXPECT_EQ(std::memcmp(partAmbiguous.data(), ambiguous.data(), size), 0) << m;
                }
                // Without a guide's output the cues are the same.
                std::vector<float> again(fine.size());
                // Overwrites ic and ambiguous, which the shorter blocks are compared with, so it
                // comes after them. Only the ITDs are compared for this call.
                resolve(rule, in, n,
                                BandCueOutputs{again.data(), ic.data(), ambiguous.data(),
                                               nullptr});
                EXPECT_EQ(std::memcmp(again.data(), itd.data(), itd.size() * sizeof(float)), 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BandCues, ResolveBandCues, ::testing::ValuesIn(bandCueLoops),
                         [](const ::testing::TestParamInfo<BandCueLoops>& loops) {
                             return std::string(loops.param.name);
                         });

}  // namespace
