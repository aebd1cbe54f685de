// The numerics of the cue analysis, checked against values worked out by hand
// from the rounding rules, and against a plain reference evaluation of the
// formulas written separately below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/time_constants.h"
#include "vannorel/files/signal_files.h"
#include "vannorel/numerics/rounded_log10.h"

using namespace vannorel;

namespace {

std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

float fromBits(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// m units of the smallest subnormal, 2^-149.
float subnormalUnits(std::uint32_t m) { return fromBits(m); }

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Same bits, or both NaN (NaN payloads and signs are not compared).
::testing::AssertionResult sameValue(float expected, float actual) {
    if (bits(expected) == bits(actual) || (std::isnan(expected) && std::isnan(actual))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex
                                         << bits(expected) << "), got " << actual << " (0x"
                                         << bits(actual) << ")";
}

// Uniform noise in [-1, 1) from a fixed 32-bit generator, the same on every platform.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x = static_cast<float>(s >> 8) * 0x1p-23f - 1.0f;
    }
    return v;
}

// v delayed by d samples (d > 0) or advanced (d < 0), zeros where nothing is known.
std::vector<float> delayed(const std::vector<float>& v, int d) {
    std::vector<float> out(v.size(), 0.0f);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto from = static_cast<std::int64_t>(i) - d;
        if (from >= 0 && from < static_cast<std::int64_t>(v.size())) {
            out[i] = v[static_cast<std::size_t>(from)];
        }
    }
    return out;
}

CueParams makeParams(std::int32_t fs, float maxild, std::int32_t D, float a, float a1, float a2) {
    CueParams p;
    p.fs = fs;
    p.maxild = maxild;
    p.maxitds = D;
    p.a = a;
    p.a1 = a1;
    p.a2 = a2;
    return p;
}

struct Cues {
    std::vector<float> ild, itd, ic, power;
};

// Storage for one run of the library's frame loop.
struct Analysis {
    std::vector<float> store[8];
    std::vector<float> left, right;
    Cues cues;
    CueFrameState state;
    StereoSignal signal;
    CueSeries series;

    Analysis(const CueParams& p, std::vector<float> l, std::vector<float> r)
        : left(std::move(l)), right(std::move(r)) {
        const std::int64_t D = p.maxitds;
        const auto K = static_cast<std::size_t>(2 * D + 1);
        const auto M = static_cast<std::size_t>(static_cast<std::int64_t>(left.size()) - 2 * D);
        for (auto& s : store) s.assign(K, -7.0f);
        for (auto* c : {&cues.ild, &cues.itd, &cues.ic, &cues.power}) c->assign(M, -7.0f);
        state.icBank = CorrelationBank{D, store[0].data(), store[1].data(), store[2].data()};
        state.itdBank = CorrelationBank{D, store[3].data(), store[4].data(), store[5].data()};
        state.levelBank = LevelBank{D, store[6].data(), store[7].data()};
        signal = StereoSignal{left.data(), right.data(), static_cast<std::int64_t>(left.size())};
        series.ild = cues.ild.data();
        series.itd = cues.itd.data();
        series.ic = cues.ic.data();
        series.power = cues.power.data();
        series.M = static_cast<std::int64_t>(M);
        startCueFrames(state);
        zeroCueSeries(series);
    }
    void runAll(const CueParams& p) { runCueFrames(p, signal, state, series); }
};

Cues analyse(const CueParams& p, std::vector<float> left, std::vector<float> right) {
    Analysis run(p, std::move(left), std::move(right));
    run.runAll(p);
    return run.cues;
}

// ---------------------------------------------------------------------------
// Reference: the formulas evaluated one by one, straight from the rules, with
// the pairing written as "lag index j pairs L[t] with R[t + j - D]".
struct RefLag {
    float cross, centre, shifted;
};

struct RefBank {
    std::vector<RefLag> lag;
    float alpha;
};

void refUpdate(RefBank& b, const std::vector<float>& L, const std::vector<float>& R, long D, long k) {
    const long c = k + D;
    for (long j = 0; j <= 2 * D; ++j) {
        const long s = j - D;
        // The centre sample is on the left for lags <= 0, on the right above.
        const float x = (s <= 0) ? L[static_cast<std::size_t>(c)] : R[static_cast<std::size_t>(c)];
        const float y = (s <= 0) ? R[static_cast<std::size_t>(c + s)] : L[static_cast<std::size_t>(c - s)];
        RefLag& e = b.lag[static_cast<std::size_t>(j)];
        const double keep = 1.0 - static_cast<double>(b.alpha);
        const float ax = b.alpha * x;
        const float axy = ax * y;
        const float xax = x * ax;
        const float ay = b.alpha * y;
        const float yay = y * ay;
        e.cross = static_cast<float>(keep * e.cross + static_cast<double>(axy));
        e.centre = static_cast<float>(keep * e.centre + static_cast<double>(xax));
        e.shifted = static_cast<float>(keep * e.shifted + static_cast<double>(yay));
    }
}

long refPeak(const RefBank& b, long carried, float& best) {
    best = -1.0f;
    long chosen = carried;
    for (std::size_t j = 0; j < b.lag.size(); ++j) {
        const float product = b.lag[j].shifted * b.lag[j].centre;
        const double s = static_cast<double>(product) + 1e-20;
        const float r = static_cast<float>(static_cast<double>(b.lag[j].cross) / std::sqrt(s));
        if (r > best) {
            best = r;
            chosen = static_cast<long>(j);
        }
    }
    return chosen;
}

Cues reference(const CueParams& p, const std::vector<float>& L, const std::vector<float>& R) {
    const long D = p.maxitds;
    const long M = static_cast<long>(L.size()) - 2 * D;
    const std::size_t K = static_cast<std::size_t>(2 * D + 1);
    RefBank ic{std::vector<RefLag>(K, RefLag{1e-40f, 1e-40f, 1e-40f}), p.a};
    RefBank itd{std::vector<RefLag>(K, RefLag{1e-40f, 1e-40f, 1e-40f}), p.a2};
    std::vector<float> lp(K, 1e-40f), rp(K, 1e-40f);
    Cues out;
    long chosen = D;
    for (long k = 0; k < M; ++k) {
        const long c = k + D;
        float value = 0.0f;
        refUpdate(ic, L, R, D, k);
        chosen = refPeak(ic, chosen, value);
        out.ic.push_back(value);
        refUpdate(itd, L, R, D, k);
        chosen = refPeak(itd, chosen, value);
        const float lagSamples = static_cast<float>(static_cast<std::int32_t>(chosen - D));
        const float perSample = lagSamples / static_cast<float>(p.fs);
        out.itd.push_back(static_cast<float>(static_cast<double>(perSample) * 1000.0));

        const double keep = 1.0 - static_cast<double>(p.a1);
        for (long j = 0; j <= 2 * D; ++j) {
            const long s = j - D;
            const float l = L[static_cast<std::size_t>(s <= 0 ? c : c - s)];
            const float r = R[static_cast<std::size_t>(s <= 0 ? c + s : c)];
            const float ll = (p.a1 * l) * l;
            const float rr = (p.a1 * r) * r;
            auto& lpj = lp[static_cast<std::size_t>(j)];
            auto& rpj = rp[static_cast<std::size_t>(j)];
            lpj = static_cast<float>(static_cast<double>(ll) + keep * lpj);
            rpj = static_cast<float>(static_cast<double>(rr) + keep * rpj);
        }
        const auto at = static_cast<std::size_t>(chosen);
        const double q = (lp[at] + 1e-40) / (rp[at] + 1e-40);
        float v = static_cast<float>(10.0 * roundedLog10(q));
        if (v > p.maxild) v = p.maxild;
        if (-p.maxild > v) v = -p.maxild;
        out.ild.push_back(v);
        out.power.push_back(lp[at] + rp[at]);
    }
    return out;
}

void expectSameCues(const Cues& expected, const Cues& actual) {
    ASSERT_EQ(expected.ic.size(), actual.ic.size());
    for (std::size_t k = 0; k < expected.ic.size(); ++k) {
        ASSERT_TRUE(sameValue(expected.ild[k], actual.ild[k])) << "ild at k=" << k;
        ASSERT_TRUE(sameValue(expected.itd[k], actual.itd[k])) << "itd at k=" << k;
        ASSERT_TRUE(sameValue(expected.ic[k], actual.ic[k])) << "ic at k=" << k;
        ASSERT_TRUE(sameValue(expected.power[k], actual.power[k])) << "power at k=" << k;
    }
}

// ---------------------------------------------------------------------------

TEST(CorrelationBank, StartValuesAreTheSubnormalNearest1e40) {
    std::vector<float> a(5), b(5), c(5), l(5), r(5);
    CorrelationBank bank{2, a.data(), b.data(), c.data()};
    LevelBank level{2, l.data(), r.data()};
    setStartValues(bank);
    setStartValues(level);
    for (const auto* v : {&a, &b, &c, &l, &r}) {
        for (float x : *v) EXPECT_EQ(bits(x), 0x000116C2u);
    }
}

// D = 1, k = 0, centre sample 1. With alpha = 1 every entry becomes the new
// product alone, which shows the pairing of each lag.
TEST(CorrelationBank, UpdatePairsEachLagWithItsSamples) {
    std::vector<float> L{1, 2, 3}, R{5, 7, 11};
    StereoSignal signal{L.data(), R.data(), 3};
    std::vector<float> cross(3), centre(3), shifted(3), lp(3), rp(3);
    CorrelationBank bank{1, cross.data(), centre.data(), shifted.data()};
    LevelBank level{1, lp.data(), rp.data()};
    setStartValues(bank);
    setStartValues(level);
    update(bank, 1.0f, signal, 0);
    update(level, 1.0f, signal, 0);
    // lag -1: L[1] with R[0]; lag 0: L[1] with R[1]; lag +1: R[1] with L[0].
    EXPECT_EQ(cross, (std::vector<float>{10, 14, 7}));
    EXPECT_EQ(centre, (std::vector<float>{4, 4, 49}));
    EXPECT_EQ(shifted, (std::vector<float>{25, 49, 1}));
    EXPECT_EQ(lp, (std::vector<float>{4, 4, 1}));
    EXPECT_EQ(rp, (std::vector<float>{25, 49, 49}));

    // alpha = 0.5 on the same pairs: 0.5 * previous + (0.5 * x) * y, in double.
    update(bank, 0.5f, signal, 0);
    update(level, 0.5f, signal, 0);
    EXPECT_EQ(cross, (std::vector<float>{10, 14, 7}));
    // The same pairs again with alpha = 0.1f: in exact arithmetic x*y is a fixed
    // point. (1 - a) in double and one rounding of the sum keep it; with a
    // single 1 - a, lags 0 and +1 would drift to 13.999999 and 6.9999995.
    update(bank, 0.1f, signal, 0);
    EXPECT_EQ(cross, (std::vector<float>{10, 14, 7}));
    EXPECT_NE((1.0f - 0.1f) * 14.0f + (0.1f * 2.0f) * 7.0f, 14.0f);
}

// Fills a bank by hand with the given entries.
struct HandBank {
    std::vector<float> cross, centre, shifted;
    CorrelationBank bank() {
        return CorrelationBank{static_cast<std::int64_t>(cross.size() / 2), cross.data(), centre.data(),
                               shifted.data()};
    }
};

TEST(FindPeak, RatiosEqualAfterRoundingKeepTheFirstLag) {
    // Lag 0: 0.5 / sqrt(1) = 0.5 exactly. Lags 1 and 2: 1 / sqrt(4 - 2^-22) is
    // 0.5 + about 2^-26 in double, which rounds to 0.5 in single.
    const float nearFour = 4.0f - 0x1p-22f;
    HandBank h{{0.5f, 1.0f, 1.0f}, {1, 1, 1}, {1, nearFour, nearFour}};
    ASSERT_GT(1.0 / std::sqrt(static_cast<double>(nearFour)), 0.5);
    const LagPeak p = findPeak(h.bank(), 2);
    EXPECT_EQ(p.lag, 0);
    EXPECT_EQ(bits(p.value), bits(0.5f));
}

TEST(FindPeak, MinusOneAndNaNNeverQualify) {
    HandBank h{{-1, nan, -2}, {1, 1, 2}, {1, 1, 2}};
    const LagPeak p = findPeak(h.bank(), 1);
    EXPECT_EQ(p.lag, 1);  // the carried lag
    EXPECT_EQ(bits(p.value), bits(-1.0f));

    // A negative energy (alpha outside 0..1) gives the square root of a
    // negative number: NaN, never the peak.
    HandBank neg{{0.1f, 5.0f, 0.2f}, {1, -1, 1}, {1, 1, 1}};
    const LagPeak q = findPeak(neg.bank(), 0);
    EXPECT_EQ(q.lag, 2);
    EXPECT_EQ(bits(q.value), bits(0.2f));
}

TEST(FindPeak, RatioIsNotClampedAtOne) {
    // With alpha = 1 the entries are the rounded products of x = 0x3fdf9ad2 and
    // y = 0x3f18156c; their rounding makes the ratio 1 + 2^-23.
    const float x = fromBits(0x3fdf9ad2u), y = fromBits(0x3f18156cu);
    HandBank h{{1e-40f, x * y, 1e-40f}, {1, x * x, 1}, {1, y * y, 1}};
    const LagPeak p = findPeak(h.bank(), 0);
    EXPECT_EQ(p.lag, 1);
    EXPECT_EQ(bits(p.value), bits(1.0f + 0x1p-23f));
}

TEST(FindPeak, UnchangedBankGivesTheSameTinyRatioAtLagZero) {
    // alpha = 0: every entry stays 1e-40; the product of two subnormals is 0 in
    // single, so every ratio is 1e-40f / sqrt(1e-20), about 1.0e-30.
    std::vector<float> L = noise(20, 3), R = noise(20, 4);
    const Cues c = analyse(makeParams(44100, 20, 2, 0.0f, 0.0f, 0.0f), L, R);
    const float expected = static_cast<float>(static_cast<double>(1e-40f) / std::sqrt(1e-20));
    EXPECT_NEAR(expected, 1.0e-30f, 1e-35f);
    for (std::size_t k = 0; k < c.ic.size(); ++k) {
        EXPECT_TRUE(sameValue(expected, c.ic[k]));
        EXPECT_TRUE(sameValue(0.0f, c.ild[k]));
        EXPECT_EQ(bits(c.power[k]), 2u * 0x000116C2u);  // a1 = 0: twice the start value
    }
    EXPECT_EQ(bits(c.itd[0]), bits(static_cast<float>(static_cast<double>(-2.0f / 44100.0f) * 1000.0)));
}

TEST(LagToItd, QuotientIsSingleThenScaledInDouble) {
    // 7 / 44100 rounded to single, times 1000 in double: 0x3e228a28. The same
    // in double alone would give 0.15873016 (0x3e228a29).
    EXPECT_EQ(bits(lagToItd(12, 5, 44100)), 0x3e228a28u);
    EXPECT_EQ(bits(lagToItd(0, 5, 44100)), 0xbde83316u);
    EXPECT_EQ(bits(lagToItd(1, 3, 1000)), bits(-2.0f));
    EXPECT_EQ(bits(lagToItd(3, 3, 44100)), bits(0.0f));
    EXPECT_EQ(bits(lagToItd(4, 3, -1000)), bits(-1.0f));
    // fs = 0: infinities on either side of the zero lag, NaN at it.
    EXPECT_EQ(lagToItd(4, 3, 0), inf);
    EXPECT_EQ(lagToItd(2, 3, 0), -inf);
    EXPECT_TRUE(std::isnan(lagToItd(3, 3, 0)));
}

TEST(LevelDifference, ClipsAfterRoundingUpperBoundFirst) {
    std::vector<float> lp{4, 1, 1, inf, 1, inf, 5}, rp{1, 4, 1, 1, inf, inf, -1};
    LevelBank bank{3, lp.data(), rp.data()};
    const float sixDb = static_cast<float>(10.0 * roundedLog10(4.0));
    EXPECT_EQ(bits(sixDb), bits(6.0206f));
    struct Case {
        std::int64_t lag;
        float maxild, expected;
    } cases[] = {
        {0, 20, sixDb},  {1, 20, -sixDb}, {2, 20, 0.0f}, {0, 3, 3},      {1, 3, -3},
        {0, -3, 3},      {1, -3, 3},      {2, -3, 3},    {0, 0, 0.0f},   {1, 0, -0.0f},
        {2, 0, 0.0f},    {3, 20, 20},     {4, 20, -20},  {5, 20, nan},   {6, 20, nan},
        {5, -3, nan},    {6, 0, nan},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(sameValue(c.expected, levelDifference(bank, c.lag, c.maxild)))
            << "lag " << c.lag << " maxild " << c.maxild;
    }
    EXPECT_EQ(levelPower(bank, 0), 5.0f);
    EXPECT_EQ(levelPower(bank, 3), inf);
}

// ---------------------------------------------------------------------------
// The frame loop on signals whose cues are known.

TEST(CueFrames, DelayedNoiseSettlesAtTheDelay) {
    struct Case {
        std::int32_t D;
        int delay;  // > 0: the right channel lags the left
    } cases[] = {{5, 3}, {5, -3}, {5, 5}, {5, -5}, {1, 1}, {4, 0}};
    const std::int32_t fs = 48000;
    for (const Case& c : cases) {
        const std::vector<float> L = noise(3000, 11);
        const Cues cues = analyse(makeParams(fs, 20, c.D, 0.01f, 0.01f, 0.005f), L, delayed(L, c.delay));
        const float expected = static_cast<float>(
            static_cast<double>(static_cast<float>(c.delay) / static_cast<float>(fs)) * 1000.0);
        EXPECT_NEAR(expected, 1000.0 * c.delay / fs, 1e-6);
        for (std::size_t k = 1500; k < cues.itd.size(); ++k) {
            ASSERT_EQ(bits(cues.itd[k]), bits(expected)) << "D " << c.D << " delay " << c.delay << " k " << k;
            ASSERT_GT(cues.ic[k], 0.99f);
            ASSERT_LE(cues.ic[k], 1.0f + 0x1p-23f);
            // Both powers at the chosen lag see the same samples: exactly 0 dB.
            ASSERT_EQ(bits(cues.ild[k]), bits(0.0f));
        }
    }
}

TEST(CueFrames, IdenticalChannelsGiveCoherenceExactlyOne) {
    const std::vector<float> L = noise(2000, 5);
    const Cues cues = analyse(makeParams(44100, 20, 4, 0.01f, 0.02f, 0.01f), L, L);
    for (std::size_t k = 200; k < cues.ic.size(); ++k) {
        ASSERT_EQ(bits(cues.ic[k]), bits(1.0f)) << k;
        ASSERT_EQ(bits(cues.itd[k]), bits(0.0f)) << k;
        ASSERT_EQ(bits(cues.ild[k]), bits(0.0f)) << k;
    }
}

TEST(CueFrames, HalfAmplitudeRightChannelGivesSixDecibels) {
    const std::vector<float> L = noise(3000, 9);
    std::vector<float> R(L);
    for (float& r : R) r *= 0.5f;
    const float sixDb = static_cast<float>(10.0 * roundedLog10(4.0));
    const Cues wide = analyse(makeParams(44100, 20, 3, 0.01f, 0.01f, 0.01f), L, R);
    const Cues narrow = analyse(makeParams(44100, 3, 3, 0.01f, 0.01f, 0.01f), L, R);
    for (std::size_t k = 1000; k < wide.ild.size(); ++k) {
        ASSERT_EQ(bits(wide.ild[k]), bits(sixDb)) << k;
        ASSERT_EQ(bits(narrow.ild[k]), bits(3.0f)) << k;
    }
}

// Silence: every entry of m units of 2^-149 becomes round((1 - alpha) * m),
// ties to even, until alpha * m < 0.5. From 1e-40 (71362 units) it ends at:
// alpha 0.5 -> 0 (1 * 0.5 ties to 0), 0.75 -> 0, 0.1 -> 4 (5 * 0.9 = 4.5
// rounds to 4, 4 * 0.9 = 3.6 back to 4), 0.25 -> 2 (2 * 0.75 = 1.5 ties to
// 2), 0.3 -> 1 (1 * 0.7 rounds to 1).
TEST(CueFrames, SilenceDecaysThroughTheSubnormals) {
    struct Case {
        float alpha;
        std::uint32_t finalUnits;
    } cases[] = {{0.5f, 0}, {0.75f, 0}, {0.1f, 4}, {0.25f, 2}, {0.3f, 1}};
    const std::int32_t D = 5, fs = 44100;
    const float itdAtLagZero = static_cast<float>(static_cast<double>(-5.0f / 44100.0f) * 1000.0);
    for (const Case& c : cases) {
        const CueParams p = makeParams(fs, 20, D, c.alpha, c.alpha, c.alpha);
        Analysis run(p, std::vector<float>(400, 0.0f), std::vector<float>(400, 0.0f));
        run.runAll(p);
        const float last = subnormalUnits(c.finalUnits);
        for (const CorrelationBank* b : {&run.state.icBank, &run.state.itdBank}) {
            for (std::int64_t j = 0; j <= 2 * D; ++j) {
                EXPECT_EQ(bits(b->cross[j]), c.finalUnits) << c.alpha;
                EXPECT_EQ(bits(b->centreEnergy[j]), c.finalUnits) << c.alpha;
                EXPECT_EQ(bits(b->shiftedEnergy[j]), c.finalUnits) << c.alpha;
            }
        }
        const Cues& cues = run.cues;
        for (std::size_t k = 0; k < cues.ic.size(); ++k) {
            ASSERT_EQ(bits(cues.itd[k]), bits(itdAtLagZero)) << c.alpha << " k " << k;
            ASSERT_EQ(bits(cues.ild[k]), bits(0.0f));
            ASSERT_GE(cues.ic[k], 0.0f);
            if (k > 0) {
                ASSERT_LE(cues.ic[k], cues.ic[k - 1]);
            }
        }
        // The energies' product underflows to 0, so the ratio is cross / sqrt(1e-20).
        const float lastRatio = static_cast<float>(static_cast<double>(last) / std::sqrt(1e-20));
        EXPECT_TRUE(sameValue(lastRatio, cues.ic.back()))
            << c.alpha;
        EXPECT_EQ(bits(cues.power.back()), 2 * c.finalUnits) << c.alpha;
    }
}

TEST(CueFrames, NegatedConstantNeverQualifiesAndKeepsTheCarriedLag) {
    const std::int32_t D = 3;
    const CueParams p = makeParams(1000, 20, D, 0.01f, 0.01f, 0.01f);
    // From the start: the zero lag.
    const Cues fromStart = analyse(p, std::vector<float>(200, 1.0f), std::vector<float>(200, -1.0f));
    for (std::size_t k = 0; k < fromStart.ic.size(); ++k) {
        ASSERT_EQ(bits(fromStart.ic[k]), bits(-1.0f)) << k;
        ASSERT_EQ(bits(fromStart.itd[k]), bits(0.0f)) << k;
        ASSERT_EQ(bits(fromStart.ild[k]), bits(0.0f)) << k;
    }
    // A lag carried in from before stays: lag index 1 is -2 samples, -2 ms at 1 kHz.
    Analysis run(p, std::vector<float>(200, 1.0f), std::vector<float>(200, -1.0f));
    run.state.chosenLag = 1;
    run.runAll(p);
    for (float itd : run.cues.itd) ASSERT_EQ(bits(itd), bits(-2.0f));
    EXPECT_EQ(run.state.chosenLag, 1);
}

TEST(CueFrames, NaNSampleFreezesTheLagAndPoisonsTheLevels) {
    const std::int32_t D = 2;
    const std::size_t i = 60;
    for (bool inLeft : {true, false}) {
        std::vector<float> L = noise(300, 21);
        std::vector<float> R = delayed(L, 1);
        (inLeft ? L : R)[i] = nan;
        const Cues c = analyse(makeParams(44100, 20, D, 0.05f, 0.05f, 0.05f), L, R);
        // Frames before i - 2D never see the NaN.
        for (std::size_t k = 0; k < i - 2 * D; ++k) {
            ASSERT_FALSE(std::isnan(c.ild[k]) || std::isnan(c.power[k]) || std::isnan(c.ic[k])) << k;
        }
        for (std::size_t k = i; k < c.ic.size(); ++k) {
            ASSERT_EQ(bits(c.ic[k]), bits(-1.0f)) << k;
            ASSERT_EQ(bits(c.itd[k]), bits(c.itd[i - 1])) << k;
            ASSERT_TRUE(std::isnan(c.ild[k]) && std::isnan(c.power[k])) << k;
        }
    }
}

TEST(CueFrames, ItdFallsBackToTheIcLagOfTheSameFrame) {
    // a2 = NaN: no lag of the ITD bank ever qualifies, so itd shows the IC
    // bank's peak. a = NaN: ic is -1 throughout and itd is the ITD bank's own.
    const std::int32_t D = 4, fs = 1000;
    const std::vector<float> L = noise(1500, 17);
    const std::vector<float> R = delayed(L, 2);  // lag index 6, +2 ms
    const Cues noItdBank = analyse(makeParams(fs, 20, D, 0.01f, 0.01f, nan), L, R);
    const Cues noIcBank = analyse(makeParams(fs, 20, D, nan, 0.01f, 0.01f), L, R);
    for (std::size_t k = 800; k < noItdBank.itd.size(); ++k) {
        ASSERT_EQ(bits(noItdBank.itd[k]), bits(2.0f)) << k;
        ASSERT_GT(noItdBank.ic[k], 0.99f);
        ASSERT_EQ(bits(noIcBank.itd[k]), bits(2.0f)) << k;
        ASSERT_EQ(bits(noIcBank.ic[k]), bits(-1.0f)) << k;
    }
}

// ---------------------------------------------------------------------------
// The whole frame loop against the reference evaluation, on signals and
// parameters chosen to reach every rule: changing delays, alpha outside 0..1,
// special and extreme values, fs = 0, negative and zero maxild, D = 0 and 1.

TEST(CueFrames, MatchReferenceEvaluationBitForBit) {
    const std::vector<float> base = noise(1200, 77);
    // The right channel lags by 3 samples, then leads by 2.
    std::vector<float> switching = delayed(base, 3);
    const std::vector<float> leading = delayed(base, -2);
    std::copy(leading.begin() + 600, leading.end(), switching.begin() + 600);

    std::vector<float> special = noise(400, 5);
    special[50] = inf;
    special[51] = -inf;
    std::vector<float> huge = noise(400, 6);
    for (float& v : huge) v *= 3e37f;  // squares and sums overflow
    std::vector<float> tiny = noise(400, 8);
    for (float& v : tiny) v *= 1e-41f;  // subnormal samples
    std::vector<float> withNaN = noise(400, 9);
    withNaN[200] = nan;

    struct Case {
        const char* name;
        CueParams p;
        std::vector<float> L, R;
    } cases[] = {
        {"switching delay", makeParams(44100, 20, 5, 0.01f, 0.02f, 0.005f), base, switching},
        {"alpha above 1", makeParams(44100, 20, 3, 1.5f, 2.0f, 1.25f), base, switching},
        {"alpha negative", makeParams(44100, 20, 3, -0.5f, -0.01f, -0.25f), base, switching},
        {"alpha 1 and 0", makeParams(44100, 20, 2, 1.0f, 0.0f, 1.0f), base, delayed(base, 1)},
        {"infinities", makeParams(44100, 20, 2, 0.1f, 0.1f, 0.1f), special, delayed(special, 1)},
        {"overflow", makeParams(44100, 20, 2, 0.5f, 0.5f, 0.5f), huge, delayed(huge, -1)},
        {"subnormal samples", makeParams(44100, 20, 2, 0.3f, 0.3f, 0.3f), tiny, delayed(tiny, 2)},
        {"NaN", makeParams(44100, 20, 3, 0.05f, 0.05f, 0.05f), withNaN, delayed(withNaN, -1)},
        {"fs 0", makeParams(0, 20, 3, 0.05f, 0.05f, 0.05f), base, switching},
        {"fs negative", makeParams(-8000, 20, 3, 0.05f, 0.05f, 0.05f), base, switching},
        {"maxild negative", makeParams(44100, -3, 3, 0.05f, 0.2f, 0.05f), base, noise(1200, 78)},
        {"maxild 0", makeParams(44100, 0, 3, 0.05f, 0.2f, 0.05f), base, noise(1200, 78)},
        {"D 0", makeParams(44100, 20, 0, 0.05f, 0.05f, 0.05f), base, noise(1200, 79)},
        {"D 1", makeParams(44100, 20, 1, 0.05f, 0.05f, 0.05f), base, switching},
        {"D 40", makeParams(44100, 10, 40, 0.002f, 0.003f, 0.001f), base, switching},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameCues(reference(c.p, c.L, c.R), analyse(c.p, c.L, c.R));
    }
}

TEST(CueFrames, NoFrameRunsWhenMIsZero) {
    const CueParams p = makeParams(44100, 20, 3, 0.1f, 0.1f, 0.1f);
    Analysis run(p, noise(6, 1), noise(6, 2));
    run.runAll(p);
    EXPECT_TRUE(run.cues.ic.empty());
    EXPECT_EQ(run.state.chosenLag, 3);
    EXPECT_EQ(bits(run.state.icBank.cross[0]), 0x000116C2u);
}

// The smoothing constant of a time constant, against 1 - exp(-1000 / (tau fs))
// worked out to 60 digits with Python's decimal module and rounded to single.
TEST(SmoothingConstant, IsTheCorrectlyRoundedSingle) {
    struct Case {
        double tauMs, fs;
        float alpha;
    };
    const Case cases[] = {
        {1.0, 48000.0, 0x1.51cd66p-6f},    {10.0, 44100.0, 0x1.28e0f2p-9f},
        {5.0, 8000.0, 0x1.9485bcp-6f},     {0.5, 1000.0, 0x1.bab556p-1f},
        {20.0, 16000.0, 0x1.98f5eep-9f},   {3.7, 22050.0, 0x1.8f30e4p-7f},
        {1000.0, 96000.0, 0x1.5d8604p-17f}, {1e6, 48000.0, 0x1.65e9f8p-26f},
        {0.02, 1000.0, 1.0f},              {0.001, 44100.0, 1.0f},
        {0.0, 44100.0, 1.0f},              {1e-300, 1e-300, 1.0f},
        {std::numeric_limits<double>::infinity(), 44100.0, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(smoothingConstant(c.tauMs, c.fs)), bits(c.alpha)) << c.tauMs << " ms, " << c.fs;
    }
}

TEST(SmoothingConstant, RefusesWhatHasNoTimeConstant) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double bad[][2] = {{-1.0, 44100.0}, {notANumber, 44100.0}, {10.0, 0.0}, {10.0, -8000.0},
                             {10.0, notANumber}};
    for (const auto& c : bad) {
        EXPECT_THROW(smoothingConstant(c[0], c[1]), std::invalid_argument) << c[0] << ", " << c[1];
    }
}

}  // namespace
