// The bound that rules lags out of the peak search (kernels/lag_formulas.h). It must
// never exclude a lag whose exact ratio reaches the bar lag's ratio, it must
// exclude lags clearly below it, and every vector version must decide as the
// scalar test does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "vannorel/analysis/kernel_sets.h"

using namespace vannorel;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

struct Lag {
    float cross;
    float shifted;
    float centre;
};

float ratioOf(const Lag& lag) { return exactRatio(lag.cross, lag.shifted, lag.centre); }

bool boundOf(const Lag& bar, LagBound& bound) {
    return makeLagBound(0.01f, bar.cross, bar.shifted, bar.centre, 0, bound);
}

bool excludes(const LagBound& bound, const Lag& lag) {
    return boundExcludes(bound, lag.cross, lag.shifted, lag.centre);
}

// The one property the search relies on.
void expectSound(const Lag& bar, const Lag& lag) {
    LagBound bound;
    ASSERT_TRUE(boundOf(bar, bound));
    if (!excludes(bound, lag)) return;
    const float r = ratioOf(lag);
    EXPECT_TRUE(std::isnan(r) || r < ratioOf(bar))
        << "excluded lag c=" << lag.cross << " s=" << lag.shifted << " e=" << lag.centre
        << " has ratio " << r << " against the bar's " << ratioOf(bar);
}

// Bars across the magnitudes that the bound accepts.
std::vector<Lag> bars() {
    std::vector<Lag> result{{0.3f, 0.4f, 0.5f},  {1.0f, 1.0f, 1.0f},    {2e-5f, 1e-6f, 3e-4f},
                            {7e3f, 9e3f, 6e3f},  {1e-8f, 1e-9f, 1e-9f}, {1e12f, 3e12f, 5e11f},
                            {0.5f, 0.25f, 1.0f}, {3e-3f, 1e-6f, 1e-6f}};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> exponent(-12.0f, 12.0f);
    std::uniform_real_distribution<float> correlation(0.01f, 1.0f);
    for (int i = 0; i < 40; ++i) {
        const float shifted = std::pow(10.0f, exponent(random));
        const float centre = std::pow(10.0f, exponent(random));
        const float cross = correlation(random) * std::sqrt(shifted * centre);
        result.push_back({cross, shifted, centre});
    }
    return result;
}

TEST(LagBound, NeverExcludesTheBarOrALagThatTiesIt) {
    for (const Lag& bar : bars()) {
        LagBound bound;
        if (!boundOf(bar, bound)) continue;
        EXPECT_FALSE(excludes(bound, bar));
        // The same ratio from other entries: cross and energies scaled by
        // powers of two give an equal (or, by rounding, adjacent) ratio.
        expectSound(bar, {bar.cross * 2.0f, bar.shifted * 4.0f, bar.centre});
        expectSound(bar, {bar.cross * 0.5f, bar.shifted, bar.centre * 0.25f});
    }
}

// Walks the cross value down from the bar's, one float at a time, through the
// region where the ratio first drops below the bar's ratio and the bound's
// margin (about 2^-20) ends; then in larger steps to where it must exclude.
TEST(LagBound, IsSoundAtTheEdgeOfItsMargin) {
    for (const Lag& bar : bars()) {
        LagBound bound;
        if (!boundOf(bar, bound)) continue;
        Lag lag = bar;
        for (int step = 0; step < 600; ++step) {
            expectSound(bar, lag);
            lag.cross = std::nextafter(lag.cross, 0.0f);
        }
        bool excludedSomewhere = false;
        for (float factor = 1.0f - 0x1p-20f; factor > 0.5f; factor -= 0x1p-16f) {
            lag.cross = bar.cross * factor;
            expectSound(bar, lag);
            excludedSomewhere = excludedSomewhere || excludes(bound, lag);
        }
        EXPECT_TRUE(excludedSomewhere);
        // Clearly below: a tenth less correlated.
        EXPECT_TRUE(excludes(bound, {bar.cross * 0.9f, bar.shifted, bar.centre}));
    }
}

TEST(LagBound, IsSoundForRandomLagsNearTheBar) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> nearOne(1.0f - 0x1p-14f, 1.0f + 0x1p-14f);
    for (const Lag& bar : bars()) {
        LagBound bound;
        if (!boundOf(bar, bound)) continue;
        for (int i = 0; i < 4000; ++i) {
            expectSound(bar, {bar.cross * nearOne(random), bar.shifted * nearOne(random),
                              bar.centre * nearOne(random)});
        }
    }
}

TEST(LagBound, HandlesSpecialLags) {
    const Lag bar{0.3f, 0.4f, 0.5f};
    LagBound bound;
    ASSERT_TRUE(boundOf(bar, bound));
    struct Case {
        Lag lag;
        bool excluded;
    };
    const float tiny = std::numeric_limits<float>::denorm_min();
    const Case cases[] = {
        {{0.0f, 0.4f, 0.5f}, true},      // zero correlation
        {{-0.0f, 0.4f, 0.5f}, true},     // ratio -0
        {{-0.44f, 0.4f, 0.5f}, true},    // strongly anti-correlated: ratio -1
        {{nan, 0.4f, 0.5f}, false},      // left to the exact ratio
        {{inf, 0.4f, 0.5f}, false},      // ratio +inf beats the bar
        {{-inf, 0.4f, 0.5f}, true},      // ratio -inf
        {{0.3f, nan, 0.5f}, true},       // ratio NaN never wins
        {{0.3f, inf, 0.5f}, true},       // ratio 0
        {{0.3f, 0.4f, inf}, true},       // ratio 0
        {{1e-12f, 0.0f, 0.5f}, true},    // only the 1e-20 under the root: ratio 1e-2
        {{1e-9f, 0.0f, 0.5f}, false},    // ratio 10 beats the bar
        {{tiny, tiny, tiny}, true},      // subnormal entries
        {{3e38f, 3e38f, 3e38f}, false},  // ratio 0, but c|c| overflows too: kept
        {{0.3f, 3e38f, 3e38f}, true},    // energy product overflows: ratio 0
    };
    for (const Case& c : cases) {
        expectSound(bar, c.lag);
        EXPECT_EQ(excludes(bound, c.lag), c.excluded)
            << "c=" << c.lag.cross << " s=" << c.lag.shifted << " e=" << c.lag.centre;
    }
}

TEST(LagBound, IsMadeOnlyWhereItHolds) {
    LagBound bound;
    const Lag bar{0.3f, 0.4f, 0.5f};
    // Energies can turn negative with alpha outside 0..1.
    for (const float alpha : {-0.1f, 1.5f, nan}) {
        EXPECT_FALSE(makeLagBound(alpha, bar.cross, bar.shifted, bar.centre, 0, bound));
    }
    EXPECT_TRUE(makeLagBound(0.0f, bar.cross, bar.shifted, bar.centre, 0, bound));
    EXPECT_TRUE(makeLagBound(1.0f, bar.cross, bar.shifted, bar.centre, 0, bound));
    // The bar must have a positive, finite ratio of moderate size.
    EXPECT_FALSE(boundOf({0.0f, 0.4f, 0.5f}, bound));
    EXPECT_FALSE(boundOf({-0.3f, 0.4f, 0.5f}, bound));
    EXPECT_FALSE(boundOf({nan, 0.4f, 0.5f}, bound));
    EXPECT_FALSE(boundOf({0.3f, nan, 0.5f}, bound));
    EXPECT_FALSE(boundOf({0.3f, -0.4f, 0.5f}, bound));
    EXPECT_FALSE(boundOf({inf, 0.4f, 0.5f}, bound));
    // Silence: the ratio is about 1e-30.
    EXPECT_FALSE(boundOf({1e-40f, 1e-40f, 1e-40f}, bound));
    // W = ratio^2 (1 - 2^-18) must lie within 2^-33..2^33; with energies
    // whose product is 1 (plus 1e-20), W is about cross^2.
    EXPECT_TRUE(boundOf({0x1.0001p-16f, 1.0f, 1.0f}, bound));
    EXPECT_FALSE(boundOf({0x1p-17f, 1.0f, 1.0f}, bound));
    EXPECT_TRUE(boundOf({0x1p16f, 1.0f, 1.0f}, bound));
    EXPECT_FALSE(boundOf({0x1.0001p16f * 1.5f, 1.0f, 1.0f}, bound));
}

// W, made without dividing the cross value, stays below the bar's squared
// ratio by the bound's margin at the edges of what it accepts: W near 2^-33
// and 2^33, energy products that are subnormal, zero or near the largest
// float (so that s is 1e-20 or huge), cross values one step either side.
// Holding W against c^2 / s (1 - 2^-19)(1 - 2^-50), whose double rounding
// is at most 2^-52, is a little stricter than the proof's W <= Q^2 (1 - 2^-19).
TEST(LagBound, ItsBarStaysBelowTheBarsRatioAtItsEdges) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    std::vector<Lag> edges{
        {0x1.0001p-16f, 1.0f, 1.0f},     // W just above 2^-33
        {0x1.fffep15f, 1.0f, 1.0f},      // W just below 2^33
        {0x1p16f, 1.0f, 1.0f},           // W = 2^32 (1 - 2^-18) with s = 1 + 1e-20
        {1e-9f, tiny, tiny},             // the energy product is 0: s = 1e-20
        {1e-9f, 0.0f, 0.5f},
        {3e-6f, 1e-20f, 1e-20f},         // a subnormal product
        {1e19f, 0x1p126f, 0x1.fffffep1f}, // a product near the largest float
        {1e19f, big, 1.0f},
        {0x1.000002p-16f, 0x1.fffffep-1f, 0x1.000002p0f},
    };
    for (const Lag& edge : std::vector<Lag>(edges)) {
        edges.push_back({std::nextafter(edge.cross, 0.0f), edge.shifted, edge.centre});
        edges.push_back({std::nextafter(edge.cross, inf), edge.shifted, edge.centre});
    }
    int made = 0;
    for (const Lag& bar : edges) {
        LagBound bound;
        if (!boundOf(bar, bound)) continue;
        ++made;
        const double s = static_cast<double>(bar.shifted * bar.centre) + 1e-20;
        const double c = static_cast<double>(bar.cross);
        EXPECT_LE(static_cast<double>(bound.w), c * c / s * (1.0 - 0x1p-19) * (1.0 - 0x1p-50))
            << "c=" << bar.cross << " s=" << bar.shifted << " e=" << bar.centre;
        // Tight enough to be of use: a lag a thousandth less correlated is out.
        EXPECT_TRUE(excludes(bound, {bar.cross * 0.999f, bar.shifted, bar.centre}));
        EXPECT_FALSE(excludes(bound, bar));
        expectSound(bar, {std::nextafter(bar.cross, 0.0f), bar.shifted, bar.centre});
    }
    EXPECT_GE(made, 15);
}

// Random runs with special values in them: every kernel set finds exactly the
// lags that the scalar test leaves, in order, from every starting point, and
// counts them as the scalar test does.
TEST(LagBound, EveryKernelSetAgreesWithTheScalarTest) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const float specials[] = {0.0f, -0.0f, nan, inf, -inf, 1e-40f, 3e38f, 0.29f, 0.3f};
    std::vector<const LagKernels*> sets{&portableLagKernels()};
    if (sse2LagKernels() != nullptr) sets.push_back(sse2LagKernels());
    if (avx2LagKernels() != nullptr) sets.push_back(avx2LagKernels());
    if (avx512LagKernels() != nullptr) sets.push_back(avx512LagKernels());
    LagBound bound;
    ASSERT_TRUE(boundOf({0.3f, 0.4f, 0.5f}, bound));
    for (int trial = 0; trial < 200; ++trial) {
        const auto n = static_cast<std::int64_t>(1 + trial % 37);
        std::vector<float> cross(static_cast<std::size_t>(n));
        std::vector<float> shifted(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            cross[at] = 0.35f * uniform(random);
            shifted[at] = 0.4f + 0.1f * uniform(random);
            if (random() % 5 == 0) cross[at] = specials[random() % 9];
            if (random() % 7 == 0) shifted[at] = specials[random() % 9];
        }
        std::vector<std::int64_t> expected;
        for (std::int64_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (!boundExcludes(bound, cross[at], shifted[at], 0.5f)) expected.push_back(i);
        }
        for (const LagKernels* kernels : sets) {
            std::vector<std::int64_t> found;
            for (std::int64_t i =
                     kernels->nextCandidate(cross.data(), shifted.data(), 0.5f, 0, n, bound);
                 i < n;
                 i = kernels->nextCandidate(cross.data(), shifted.data(), 0.5f, i + 1, n, bound)) {
                found.push_back(i);
            }
            EXPECT_EQ(found, expected) << kernels->name << " n=" << n;
            EXPECT_EQ(kernels->countCandidates(cross.data(), shifted.data(), 0.5f, n, bound),
                      expected.size())
                << kernels->name << " n=" << n;
        }
    }
}

}  // namespace
