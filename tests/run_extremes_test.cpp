// The least value and the largest magnitude of a run, eight at a time with
// AVX2, against plain loops over the same values: every length from one
// vector to five (so the overlapping last vector starts at every offset),
// with the extreme value, a NaN or an infinity at every place, zeros of
// both signs, subnormals and the largest floats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#include "vannorel/numerics/avx2_code_begin.h"
#define VANNOREL_AVX2_LANES 1
#include "vannorel/kernels/run_extremes.h"
#include "vannorel/numerics/avx2_code_end.h"
#endif

namespace {

#if defined(VANNOREL_RUN_EXTREMES_IN_LANES)

using vannorel::largestMagnitudeInLanes;
using vannorel::leastInLanes;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool anyNaN(const std::vector<float>& v) {
    for (const float x : v) {
        if (std::isnan(x)) return true;
    }
    return false;
}

double plainLeast(const std::vector<float>& v) {
    if (anyNaN(v)) return std::numeric_limits<double>::quiet_NaN();
    double least = std::numeric_limits<double>::infinity();
    for (const float x : v) least = std::fmin(least, static_cast<double>(x));
    return least;
}

double plainLargestMagnitude(const std::vector<float>& v) {
    if (anyNaN(v)) return std::numeric_limits<double>::quiet_NaN();
    double largest = 0.0;
    for (const float x : v) largest = std::fmax(largest, std::fabs(static_cast<double>(x)));
    return largest;
}

void expectBoth(const std::vector<float>& v, const char* what, std::size_t at) {
    const auto n = static_cast<std::int64_t>(v.size());
    const double least = leastInLanes(v.data(), n);
    const double expected = plainLeast(v);
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(least)) << what << " at " << at << " of " << n;
    } else {
        // Where the least is a zero, either sign will do.
        EXPECT_EQ(least, expected) << what << " at " << at << " of " << n;
    }
    const double largest = largestMagnitudeInLanes(v.data(), n);
    const double expectedLargest = plainLargestMagnitude(v);
    if (std::isnan(expectedLargest)) {
        EXPECT_TRUE(std::isnan(largest)) << what << " at " << at << " of " << n;
    } else {
        EXPECT_TRUE(sameBits(largest, expectedLargest))
            << what << " at " << at << " of " << n << ": " << largest << " for "
            << expectedLargest;
    }
}

TEST(RunExtremesInLanes, MatchPlainLoopsAtEveryPlaceAndLength) {
    if (!vannorel::processorHasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Special {
        const char* what;
        float value;
    };
    const Special specials[] = {
        {"a small value", 1e-30f},        {"a subnormal", 1e-41f},
        {"zero", 0.0f},                   {"negative zero", -0.0f},
        {"a negative value", -0.75f},     {"the largest float", 3.4028235e38f},
        {"the most negative", -3.4028235e38f}, {"infinity", inf},
        {"minus infinity", -inf},         {"NaN", nan},
        {"a negative NaN", -nan},
    };
    std::mt19937 random(73);
    std::uniform_real_distribution<float> uniform(1.0f, 2.0f);
    for (std::size_t n = 8; n <= 40; ++n) {
        std::vector<float> base(n);
        for (float& x : base) x = uniform(random);
        expectBoth(base, "nothing special", 0);
        for (const Special& s : specials) {
            for (std::size_t at = 0; at < n; ++at) {
                std::vector<float> v = base;
                v[at] = s.value;
                expectBoth(v, s.what, at);
            }
        }
    }
    // Every value the same, and zeros of both signs together.
    expectBoth(std::vector<float>(13, 0.5f), "all equal", 0);
    std::vector<float> zeros(11, 0.0f);
    zeros[4] = -0.0f;
    expectBoth(zeros, "zeros of both signs", 4);
}

#endif

}  // namespace
