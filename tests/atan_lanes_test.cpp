// The arc tangents in lanes and the cosine fit's offsets built on them give
// the bits of the scalar functions, for every value class and every length
// (the lanes' remainders run alone).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vannorel/numerics/portable_math.h"
#include "vannorel/numerics/subsample_peak.h"

using namespace vannorel;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Signed zeros, subnormals, values around the inversion at 1, the largest
// and the infinities, NaN, and magnitudes spread over every exponent.
std::vector<double> atanArguments() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {0.0, -0.0, 4.9e-324, -2.2e-308, 1e-300, 1.0,
                             std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), -1.0,
                             std::numeric_limits<double>::max(), -inf, inf,
                             std::numeric_limits<double>::quiet_NaN(), 0.5, -3.0};
    std::uint64_t state = 99;
    for (int i = 0; i < 400; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double mantissa = 1.0 + static_cast<double>(state >> 11) * 0x1p-53;
        const int exponent = static_cast<int>((state >> 3) % 2100) - 1070;
        x.push_back(((state & 1) ? -1.0 : 1.0) * std::ldexp(mantissa, exponent % 60 - 30 +
                                                              (i % 7 == 0 ? exponent : 0)));
    }
    return x;
}

TEST(PortableAtans, GiveEachValuesScalarBits) {
    const std::vector<double> x = atanArguments();
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, std::int64_t{7},
                           std::int64_t{9}, static_cast<std::int64_t>(x.size())}) {
        std::vector<double> out(x.size(), 7.0);
        portableAtans(x.data(), out.data(), n);
        for (std::int64_t i = 0; i < n; ++i) {
            const auto u = static_cast<std::size_t>(i);
            EXPECT_TRUE(sameBits(out[u], portableAtan(x[u]))) << "x = " << x[u] << ", n = " << n;
        }
        for (auto u = static_cast<std::size_t>(n); u < out.size(); ++u) ASSERT_EQ(out[u], 7.0);
    }
    std::vector<double> inPlace = x;  // out may be x
    portableAtans(inPlace.data(), inPlace.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t u = 0; u < x.size(); ++u) EXPECT_TRUE(sameBits(inPlace[u], portableAtan(x[u])));
}

// Points that fit, clamp at half a lag, or cannot be fitted (a neighbour
// not finite, a peak ratio not positive), at centre frequencies up to fs/2.
TEST(CosinePeakOffsets, AreCosinePeaksOffsets) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Points {
        float below, at, above;
    };
    const Points table[] = {{0.81f, 0.97f, 0.9f}, {0.2f, 0.3f, -0.7f}, {0.0f, 0.1f, 0.9f},
                            {0.99f, 0.999f, 0.999f}, {nan, 0.9f, 0.8f}, {0.8f, 0.9f, inf},
                            {0.1f, 0.0f, 0.2f}, {0.1f, -0.5f, 0.2f}, {0.5f, nan, 0.5f},
                            {-0.3f, 1e-38f, 0.3f}, {0.9f, 0.95f, 0.2f}};
    std::vector<float> below, at, above;
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (const Points& p : table) {
            below.push_back(p.below);
            at.push_back(p.at);
            above.push_back(p.above);
        }
    }
    for (double cf : {80.0, 1000.0, 7562.0, 23999.0, 24000.0}) {
        const CosineFit fit = cosineFitAt(cf, 48000);
        std::vector<double> offsets(at.size());
        cosinePeakOffsets(fit, below.data(), at.data(), above.data(), offsets.data(),
                          static_cast<std::int64_t>(at.size()));
        for (std::size_t i = 0; i < at.size(); ++i) {
            EXPECT_TRUE(sameBits(offsets[i], cosinePeak(fit, below[i], at[i], above[i]).offset))
                << cf << " " << below[i] << " " << at[i] << " " << above[i];
        }
    }
}

}  // namespace
