// The circular mean of values known up to whole periods, against values
// worked out by hand, its refusals, and its bits: a hash of many means
// recorded here, so that every target is checked to give the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/circular_mean.h"

using namespace vannorel;

namespace {

const double pi = 3.141592653589793238462643383279502884;
const double nan = std::numeric_limits<double>::quiet_NaN();

// The expected results of one mean. centre and spread are in the unit of the values and the
// period; length is that of the weighted mean of unit vectors, without unit, and is 1 when the
// values agree up to whole periods.
struct MeanCase {
    const char* name;
    std::vector<double> values, weights;  // weights empty: all 1
    double period, centre, length, spread;
};

// An empty weights vector is turned into a null pointer by hand, because data() of an empty vector
// need not be null.
CircularMean meanOf(const MeanCase& c) {
    return circularMean(c.values.data(), c.weights.empty() ? nullptr : c.weights.data(),
                        c.values.size(), c.period);
}

class CircularMeanCase : public testing::TestWithParam<MeanCase> {};

TEST_P(CircularMeanCase, MatchesTheValueWorkedOutByHand) {
    const MeanCase& c = GetParam();
    const CircularMean found = meanOf(c);
    EXPECT_NEAR(found.centre, c.centre, 1e-14 * c.period) << c.name;
    EXPECT_NEAR(found.length, c.length, 1e-14) << c.name;
    // Near length 1 the square root magnifies errors: 1e-14 in the length becomes sqrt(2e-14) =
    // 1.4e-7 radians, about 2.3e-8 of a period. Hence a much wider bound than for the length
    // itself.
    EXPECT_NEAR(found.spread, c.spread, 1e-7 * c.period) << c.name;
}

// Their mean is (0.5, 0.5), whose length is sqrt(0.25 + 0.25).
const double quarterLength = std::sqrt(0.5);  // two unit vectors 90 degrees apart
// The spread is sqrt(-2 ln length) radians, and -2 ln sqrt(0.5) = ln 2; dividing by 2 pi gives
// about 0.1325 of a period.
const double quarterSpread = std::sqrt(std::log(2.0)) / (2.0 * pi);

// In the first case the outer values lie 0.1 either side of 0.2, an angle of 0.02 pi at period 10,
// so the sines cancel and the length is (1 + 2 cos(0.02 pi)) / 3. Weights 3 and 1 at 0 and 90
// degrees add up to the vector (3, 1), of length sqrt(10), which divided by the total weight 4
// gives the length.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircularMeanCase,
    testing::Values(
        MeanCase{"symmetric about 0.2", {0.1, 0.2, 0.3}, {}, 10.0, 0.2,
                 (1.0 + 2.0 * std::cos(0.02 * pi)) / 3.0,
                 std::sqrt(-2.0 * std::log((1.0 + 2.0 * std::cos(0.02 * pi)) / 3.0)) / (0.2 * pi)},
        MeanCase{"whole periods apart", {2.1, -3.9, 0.1, 7.1}, {}, 1.0, 0.1, 1.0, 0.0},
        MeanCase{"a quarter period apart", {0.0, 0.25}, {}, 1.0, 0.125, quarterLength,
                 quarterSpread},
        MeanCase{"weights as repeats", {0.0, 0.25}, {3.0, 1.0}, 1.0,
                 std::atan2(1.0, 3.0) / (2.0 * pi), std::sqrt(10.0) / 4.0,
                 std::sqrt(-2.0 * std::log(std::sqrt(10.0) / 4.0)) / (2.0 * pi)},
        MeanCase{"azimuths across 180", {179.0, -179.0}, {}, 360.0, 180.0,
                 std::cos(pi / 180.0), std::sqrt(-2.0 * std::log(std::cos(pi / 180.0))) *
                                           180.0 / pi},
        MeanCase{"NaN and weight 0 left out", {0.3, nan, 0.4, 0.2}, {1.0, 1.0, 0.0, 0.0}, 1.0,
                 0.3, 1.0, 0.0},
        MeanCase{"the third quadrant", {-0.375}, {}, 1.0, -0.375, 1.0, 0.0}));

// The same delay seen as just under +half and just over -half a period:
// a median would say 0, the circular mean says half a period.
TEST(CircularMean, ValuesStraddlingHalfAPeriodMeanHalfAPeriod) {
    // The pairs of opposite sign cancel their sines and leave only cosines near -1: the length is
    // (2 cos(0.02 pi) + 2 cos(0.04 pi) + 1) / 5, about 0.996. A plain average would give 0.1.
    const std::vector<double> itd{0.49, -0.49, 0.48, -0.48, 0.5};
    const CircularMean found = circularMean(itd.data(), nullptr, itd.size(), 1.0);
    EXPECT_NEAR(found.centre, 0.5, 1e-12);  // -0.5 is written +0.5
    EXPECT_GT(found.length, 0.99);
}

TEST(CircularMean, NothingToAverageGivesNaN) {
    const std::vector<double> none{nan, std::numeric_limits<double>::infinity()};
    const std::vector<double> zero{0.0, 0.0};
    // No values, only values that are not finite, and the same with a total weight of 0: each is
    // answered with NaN in all three fields, not with an exception.
    for (const CircularMean& found :
         {circularMean(none.data(), nullptr, 0, 1.0), circularMean(none.data(), nullptr, 2, 1.0),
          circularMean(none.data(), zero.data(), 2, 1.0)}) {
        EXPECT_TRUE(std::isnan(found.centre) && std::isnan(found.length) &&
                    std::isnan(found.spread));
    }
}

TEST(CircularMean, RefusesAPeriodOrWeightsThatMeanNothing) {
    const std::vector<double> values{0.1, 0.2};
    for (double period : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(circularMean(values.data(), nullptr, 2, period), std::invalid_argument);
    // One bad weight beside a good one is enough for a refusal. A weight of 0 is accepted and
    // merely leaves its value out, as a case above shows.
    for (double w : {-1.0, nan}) {
        const std::vector<double> weights{1.0, w};
        EXPECT_THROW(circularMean(values.data(), weights.data(), 2, 1.0), std::invalid_argument);
    }
}

// atan2 of the C library on Linux x86-64, written out (not called here: under
// the PowerPC emulator the library's own atan2 stops on an illegal instruction).
struct Angle {
    double y, x, atan2;
};
// Seven values of y against six of x. The squares of the 1e-300 entries underflow to 0, so a
// method that squared its arguments would lose angles such as pi / 4 for two equal tiny ones.
const Angle angles[] = {
    {-3.0, -2.0, -2.158798930342464}, {-3.0, -1e-300, -1.5707963267948966},
    {-3.0, 0.0, -1.5707963267948966}, {-3.0, 1e-300, -1.5707963267948966},
    {-3.0, 0.7, -1.3415643935179014}, {-3.0, 4.0, -0.6435011087932844},
    {-1.0, -2.0, -2.677945044588987}, {-1.0, -1e-300, -1.5707963267948966},
    {-1.0, 0.0, -1.5707963267948966}, {-1.0, 1e-300, -1.5707963267948966},
    {-1.0, 0.7, -0.960070362405688}, {-1.0, 4.0, -0.24497866312686414},
    {-1e-300, -2.0, -3.141592653589793}, {-1e-300, -1e-300, -2.356194490192345},
    {-1e-300, 0.0, -1.5707963267948966}, {-1e-300, 1e-300, -0.7853981633974483},
    {-1e-300, 0.7, -1.4285714285714286e-300}, {-1e-300, 4.0, -2.5e-301},
    {0.0, -2.0, 3.141592653589793}, {0.0, -1e-300, 3.141592653589793}, {0.0, 0.0, 0.0},
    {0.0, 1e-300, 0.0}, {0.0, 0.7, 0.0}, {0.0, 4.0, 0.0}, {1e-300, -2.0, 3.141592653589793},
    {1e-300, -1e-300, 2.356194490192345}, {1e-300, 0.0, 1.5707963267948966},
    {1e-300, 1e-300, 0.7853981633974483}, {1e-300, 0.7, 1.4285714285714286e-300},
    {1e-300, 4.0, 2.5e-301}, {0.5, -2.0, 2.896613990462929},
    {0.5, -1e-300, 1.5707963267948966}, {0.5, 0.0, 1.5707963267948966},
    {0.5, 1e-300, 1.5707963267948966}, {0.5, 0.7, 0.6202494859828215},
    {0.5, 4.0, 0.12435499454676144}, {2.0, -2.0, 2.356194490192345},
    {2.0, -1e-300, 1.5707963267948966}, {2.0, 0.0, 1.5707963267948966},
    {2.0, 1e-300, 1.5707963267948966}, {2.0, 0.7, 1.2341215074081695},
    {2.0, 4.0, 0.4636476090008061}};

TEST(PortableAtan2, AgreesWithTheLibraryInEveryQuadrantAndOnTheAxes) {
    // The bound is relative, so it shrinks to nothing where the expected angle is 0: on the
    // positive x axis the result must be exactly 0, and angles near 1e-300 are still really
    // checked.
    for (const Angle& a : angles)
        EXPECT_NEAR(portableAtan2(a.y, a.x), a.atan2, 4e-16 * std::fabs(a.atan2))
            << a.y << " " << a.x;
    EXPECT_EQ(portableAtan2(0.0, -1.0), pi);
}

// FNV-1a over the bits of the means of 200 sets of pseudo-random values of
// many periods: recorded on Linux x86-64, the same on every target.
TEST(CircularMean, TheSameBitsOnEveryTarget) {
    std::uint64_t h = 14695981039346656037ull;
    // Shifts take the bytes from the lowest up, so the hash does not depend on the byte order of
    // the target. Working on bits also tells 0.0 from -0.0.
    const auto add = [&h](double x) {
        const std::uint64_t b = unsignedBitsOf(x);
        for (int k = 0; k < 8; ++k) {
            h ^= (b >> (8 * k)) & 0xffu;
            h *= 1099511628211ull;
        }
    };
    std::uint32_t state = 12345u;
    const auto next = [&state]() {  // in [0, 1), exact in double
        // Unsigned arithmetic wraps modulo 2^32 by definition; the upper 24 bits are kept and
        // divided by 2^24.
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    std::vector<double> values(37), weights(37);
    for (int set = 0; set < 200; ++set) {
        // Periods run from 0.1 to just under 20.1, centres lie within half a period of 0, and the
        // width stays below one period.
        const double period = 0.1 + 20.0 * next();
        const double centre = period * (next() - 0.5);
        const double width = period * next();
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = centre + width * (next() - 0.5) + period * std::floor(6.0 * next() - 3.0);
            weights[i] = next();
        }
        // Each set is averaged without and with weights, so both ways through circularMean enter
        // the hash. The casts give the braced list a single element type, which a bare nullptr
        // would prevent.
        for (const double* w : {static_cast<const double*>(nullptr),
                                static_cast<const double*>(weights.data())}) {
            const CircularMean found = circularMean(values.data(), w, values.size(), period);
            add(found.centre);
            add(found.length);
            add(found.spread);
        }
    }
    // One number stands for 200 x 2 x 3 = 1200 results, so a mismatch does not tell which mean
    // differs. Any change to the generator, the sizes or the order of the add calls needs a newly
    // recorded value.
    EXPECT_EQ(h, 10046755651071910647ull);
}

}  // namespace
