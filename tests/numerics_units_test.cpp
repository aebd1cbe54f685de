// The parts of the cue analysis one at a time, checked against values worked
// out by hand from the rounding rules: the correlation bank, the peak search,
// the lag as a time, the level difference, the smoothing constant; and the
// bit casts that the selections on bits rest on.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "numerics_support.h"

namespace numerics_check {

// The patterns from the IEEE 754 layouts (sign, biased exponent, fraction),
// read as signed and as unsigned integers and written back.
TEST(BitCasts, KnownPatternsBothWays) {
    struct FloatCase {
        float value;
        std::uint32_t bits;
    };
    for (const FloatCase& c : {FloatCase{1.0f, 0x3f800000u}, FloatCase{-2.5f, 0xc0200000u},
                               FloatCase{-0.0f, 0x80000000u}, FloatCase{inf, 0x7f800000u},
                               FloatCase{0x1p-149f, 0x00000001u}}) {
        EXPECT_EQ(unsignedBitsOf(c.value), c.bits) << c.value;
        EXPECT_EQ(bitsOf(c.value), static_cast<std::int32_t>(c.bits)) << c.value;
        EXPECT_EQ(unsignedBitsOf(floatOf(c.bits)), c.bits) << c.value;
        EXPECT_EQ(unsignedBitsOf(floatOf(static_cast<std::int32_t>(c.bits))), c.bits) << c.value;
    }
    EXPECT_LT(bitsOf(-0.0f), 0);  // the sign bit is the integer's sign
    EXPECT_GT(bitsOf(0x1p-149f), 0);
    struct DoubleCase {
        double value;
        std::uint64_t bits;
    };
    for (const DoubleCase& c :
         {DoubleCase{1.0, 0x3ff0000000000000u}, DoubleCase{-0.1, 0xbfb999999999999au},
          DoubleCase{-0.0, 0x8000000000000000u}, DoubleCase{0x1p-1074, 0x0000000000000001u}}) {
        EXPECT_EQ(unsignedBitsOf(c.value), c.bits) << c.value;
        EXPECT_EQ(bitsOf(c.value), static_cast<std::int64_t>(c.bits)) << c.value;
        EXPECT_EQ(unsignedBitsOf(doubleOf(c.bits)), c.bits) << c.value;
        EXPECT_EQ(unsignedBitsOf(doubleOf(static_cast<std::int64_t>(c.bits))), c.bits) << c.value;
    }
    // A NaN's payload and sign survive both ways (no arithmetic touches it).
    EXPECT_EQ(unsignedBitsOf(floatOf(0xffc12345u)), 0xffc12345u);
    EXPECT_EQ(unsignedBitsOf(doubleOf(std::uint64_t{0x7ff8000000abcdefu})), 0x7ff8000000abcdefu);
}

TEST(CorrelationBank, StartValuesAreTheSubnormalNearest1e40) {
    std::vector<float> a(5), b(5), c(5), l(5), r(5);
    CorrelationBank bank{2, a.data(), b.data(), c.data()};
    LevelBank level{2, l.data(), r.data()};
    setStartValues(bank);
    setStartValues(level);
    for (const auto* v : {&a, &b, &c, &l, &r}) {
        for (float x : *v) EXPECT_EQ(unsignedBitsOf(x), 0x000116C2u);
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
    EXPECT_EQ(unsignedBitsOf(p.value), unsignedBitsOf(0.5f));
}

TEST(FindPeak, MinusOneAndNaNNeverQualify) {
    HandBank h{{-1, nan, -2}, {1, 1, 2}, {1, 1, 2}};
    const LagPeak p = findPeak(h.bank(), 1);
    EXPECT_EQ(p.lag, 1);  // the carried lag
    EXPECT_EQ(unsignedBitsOf(p.value), unsignedBitsOf(-1.0f));

    // A negative energy (alpha outside 0..1) gives the square root of a
    // negative number: NaN, never the peak.
    HandBank neg{{0.1f, 5.0f, 0.2f}, {1, -1, 1}, {1, 1, 1}};
    const LagPeak q = findPeak(neg.bank(), 0);
    EXPECT_EQ(q.lag, 2);
    EXPECT_EQ(unsignedBitsOf(q.value), unsignedBitsOf(0.2f));
}

TEST(FindPeak, RatioIsNotClampedAtOne) {
    // With alpha = 1 the entries are the rounded products of x = 0x3fdf9ad2 and
    // y = 0x3f18156c; their rounding makes the ratio 1 + 2^-23.
    const float x = floatOf(0x3fdf9ad2u), y = floatOf(0x3f18156cu);
    HandBank h{{1e-40f, x * y, 1e-40f}, {1, x * x, 1}, {1, y * y, 1}};
    const LagPeak p = findPeak(h.bank(), 0);
    EXPECT_EQ(p.lag, 1);
    EXPECT_EQ(unsignedBitsOf(p.value), unsignedBitsOf(1.0f + 0x1p-23f));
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
        EXPECT_EQ(unsignedBitsOf(c.power[k]), 2u * 0x000116C2u);  // a1 = 0: twice the start value
    }
    EXPECT_EQ(unsignedBitsOf(c.itd[0]), unsignedBitsOf(static_cast<float>(static_cast<double>(-2.0f / 44100.0f) * 1000.0)));
}

TEST(LagToItd, QuotientIsSingleThenScaledInDouble) {
    // 7 / 44100 rounded to single, times 1000 in double: 0x3e228a28. The same
    // in double alone would give 0.15873016 (0x3e228a29).
    EXPECT_EQ(unsignedBitsOf(lagToItd(12, 5, 44100)), 0x3e228a28u);
    EXPECT_EQ(unsignedBitsOf(lagToItd(0, 5, 44100)), 0xbde83316u);
    EXPECT_EQ(unsignedBitsOf(lagToItd(1, 3, 1000)), unsignedBitsOf(-2.0f));
    EXPECT_EQ(unsignedBitsOf(lagToItd(3, 3, 44100)), unsignedBitsOf(0.0f));
    EXPECT_EQ(unsignedBitsOf(lagToItd(4, 3, -1000)), unsignedBitsOf(-1.0f));
    // fs = 0: infinities on either side of the zero lag, NaN at it.
    EXPECT_EQ(lagToItd(4, 3, 0), inf);
    EXPECT_EQ(lagToItd(2, 3, 0), -inf);
    EXPECT_TRUE(std::isnan(lagToItd(3, 3, 0)));
}

TEST(LevelDifference, ClipsAfterRoundingUpperBoundFirst) {
    std::vector<float> lp{4, 1, 1, inf, 1, inf, 5}, rp{1, 4, 1, 1, inf, inf, -1};
    LevelBank bank{3, lp.data(), rp.data()};
    const float sixDb = static_cast<float>(10.0 * roundedLog10(4.0));
    EXPECT_EQ(unsignedBitsOf(sixDb), unsignedBitsOf(6.0206f));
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
        EXPECT_EQ(unsignedBitsOf(smoothingConstant(c.tauMs, c.fs)), unsignedBitsOf(c.alpha)) << c.tauMs << " ms, " << c.fs;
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

}  // namespace numerics_check
