// The program's logarithm on this target: special values, values worked out
// with Python's decimal module (the correctly rounded log10 and the single
// (float)(10 * log10)), and agreement of its short paths with its exact one.
// (tests/reference/log10_agreement.py compares millions of values with the
// decimal module on the native build.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/rounded_log10.h"

using namespace vannorel;

TEST(RoundedLog10, SpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(roundedLog10(0.0), -inf);
    EXPECT_EQ(roundedLog10(-0.0), -inf);
    EXPECT_EQ(roundedLog10(inf), inf);
    EXPECT_EQ(unsignedBitsOf(roundedLog10(1.0)), unsignedBitsOf(0.0));  // +0
    for (const double x : {nan, -nan, -1.0, -inf, -0x1p-1074, -1e300}) {
        EXPECT_TRUE(std::isnan(roundedLog10(x))) << x;
        EXPECT_TRUE(std::isnan(decibelsOfRatio(x))) << x;
    }
    EXPECT_EQ(decibelsOfRatio(0.0), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(decibelsOfRatio(inf), std::numeric_limits<float>::infinity());
}

TEST(RoundedLog10, ValuesFromTheDecimalModule) {
    const struct {
        double x;
        double log10;
        std::uint32_t decibels;
    } cases[] = {
        // The ratios of the ILD reproducers (L^2 / R^2 with the 1e-40 terms),
        // where the library's log10 on x86-64 Linux is one unit off.
        {0x1.cc47d99fb1329p-5, -0x1.401810ccccccep+0, 0xc1480f0bu},
        {0x1.8c360d0dee99cp-1, -0x1.c80fe4cccccccp-4, 0xbf8e84f8u},
        {1e22, 22.0, 0x435c0000u},
        {1e-5, -5.0, 0xc2480000u},
        {0.1, -1.0, 0xc1200000u},
        {0x1p-1074, -0x1.434e6420f4374p+8, 0xc54a10ffu},
        {0x1p-1022, -0x1.33a7146f72a42p+8, 0xc540486du},
        {0x1.fffffffffffffp+1023, 0x1.34413509f79ffp+8, 0x4540a8c1u},
        {0x1.0000000000001p+0, 0x1.bcb7b1526e50dp-54, 0x268af967u},
        {0x1.fffffffffffffp-1, -0x1.bcb7b1526e50fp-55, 0xa60af967u},
        {3.0, 0x1.e8927964fd5fdp-2, 0x4098adc6u},
        {4.0, 0x1.34413509f79ffp-1, 0x40c0a8c1u},
        // Either side of the split of the reduction at sqrt(2).
        {0x1.6a09e667f3bccp+0, 0x1.34413509f79fep-3, 0x3fc0a8c1u},
        {0x1.6a09e667f3bcdp+0, 0x1.34413509f7a00p-3, 0x3fc0a8c1u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unsignedBitsOf(roundedLog10(c.x)), unsignedBitsOf(c.log10)) << c.x;
        EXPECT_EQ(unsignedBitsOf(decibelsOfRatio(c.x)), c.decibels) << c.x;
        EXPECT_EQ(unsignedBitsOf(log10_detail::log10ByExactDecision(c.x)), unsignedBitsOf(c.log10)) << c.x;
    }
    for (int k = 0; k <= 22; ++k) {
        const double power = std::pow(10.0, k);  // exact up to 10^22
        EXPECT_EQ(roundedLog10(power), static_cast<double>(k));
        EXPECT_EQ(decibelsOfRatio(power), static_cast<float>(10 * k));
    }
}

// The short single path, the double-double path and the exact decision give
// one value on arguments of every exponent, and near 1.
TEST(RoundedLog10, ShortPathsAgreeWithTheExactDecision) {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t r = next();
        const double x = i % 2 == 0 ? doubleOf((r >> 1) % 0x7FF0000000000000u + 1)
                                    : doubleOf(0x3FF0000000000000u + (r >> 40) - (std::uint64_t{1} << 23));
        const double y = roundedLog10(x);
        ASSERT_EQ(unsignedBitsOf(decibelsOfRatio(x)), unsignedBitsOf(static_cast<float>(10.0 * y))) << x;
        if (i % 20 == 0) {
            ASSERT_EQ(unsignedBitsOf(log10_detail::log10ByExactDecision(x)), unsignedBitsOf(y)) << x;
        }
    }
}
