// The statistics' bins of a block at once give every value the bin of the
// plain rule, one value at a time: for every instruction set this processor
// runs, every block length from 1 to 33 (the vectors' remainders) from odd
// starts, NaN and infinities, and values on and beside the bins' edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "vannorel/bands/band_bins.h"

using namespace vannorel;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

std::vector<const BandBinLoops*> loopSets() {
    std::vector<const BandBinLoops*> sets{&everyTargetBandBins()};
    if (avx2BandBins() != nullptr) sets.push_back(avx2BandBins());
    if (avx512BandBins() != nullptr) sets.push_back(avx512BandBins());
    return sets;
}

// The ILD rule as written for one value, with its branches.
std::int32_t ildBinOf(float ild, double limit, std::int32_t fine) {
    if (std::isnan(ild)) return fine + 2;
    const double width = limit > 0.0 ? 2.0 * limit / fine : 1.0;
    const double scale = 1.0 / width;
    const auto value = static_cast<double>(ild);
    if (value >= limit) return fine + 1;
    if (!(value > -limit)) return 0;
    const double quotient = value * scale + limit * scale + 1.0;
    if (quotient < 1.0) return 1;
    if (quotient > fine) return fine;
    return static_cast<std::int32_t>(quotient);
}

struct IldCase {
    double limit;
    std::int32_t fine;
};

std::ostream& operator<<(std::ostream& out, const IldCase& c) {
    return out << "limit " << c.limit << " dB, " << c.fine << " bins";
}

class IldBins : public ::testing::TestWithParam<IldCase> {};

TEST_P(IldBins, AreThePlainRulesAtEveryLength) {
    const double limit = GetParam().limit;
    const std::int32_t fine = GetParam().fine;
    const double width = limit > 0.0 ? 2.0 * limit / fine : 1.0;
    const auto l = static_cast<float>(limit);
    std::vector<float> ild = {nan, inf, -inf, 0.0f, -0.0f, l, -l, std::nextafter(l, 0.0f),
                              std::nextafter(-l, 0.0f), std::nextafter(l, inf),
                              std::nextafter(-l, -inf), 1e-30f, -1e-30f, 3e38f, -3e38f};
    // Every edge of the first and last few bins, and on either side of it.
    for (int k : {1, 2, 3, fine / 2, fine - 2, fine - 1}) {
        const auto edge = static_cast<float>(-limit + k * width);
        for (float v : {edge, std::nextafter(edge, -inf), std::nextafter(edge, inf)}) {
            ild.push_back(v);
        }
    }
    for (int i = 0; i < 40; ++i) ild.push_back(static_cast<float>((i * 37 % 101 - 50) * 0.9));
    const auto size = static_cast<std::int64_t>(ild.size());
    for (const BandBinLoops* loops : loopSets()) {
        for (std::int64_t n = 1; n <= 33; ++n) {
            for (std::int64_t start : {std::int64_t{0}, std::int64_t{3}, size - n}) {
                std::vector<std::int32_t> bins(ild.size(), -7);
                const auto s = static_cast<std::size_t>(start);
                loops->ild(ild.data() + s, limit, 1.0 / width, limit / width, fine, n,
                           bins.data() + s);
                for (std::size_t u = 0; u < ild.size(); ++u) {
                    if (u < s || u >= s + static_cast<std::size_t>(n)) {
                        ASSERT_EQ(bins[u], -7);
                        continue;
                    }
                    ASSERT_EQ(bins[u], ildBinOf(ild[u], limit, fine))
                        << "ILD " << ild[u] << ", n " << n << ", start " << start;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, IldBins,
                         ::testing::Values(IldCase{40.0, 80000}, IldCase{20.0, 1},
                                           IldCase{3.5, 7}, IldCase{0.0, 4}));

// The cue's ITD rule as written for one value: -1 where ambiguous or NaN.
std::int32_t cueBinOf(float itd, bool ambiguous, double rate, double binsPerLag,
                      std::int32_t last) {
    if (ambiguous) return -1;
    const double lags = static_cast<double>(itd) * rate / 1000.0;
    const double bin = std::nearbyint(lags * binsPerLag) + static_cast<double>(last / 2);
    if (std::isnan(bin)) return -1;
    if (bin < 0.0) return 0;
    if (bin > last) return last;
    return static_cast<std::int32_t>(bin);
}

TEST(CueItdBins, AreThePlainRulesAtEveryLength) {
    // At 1000 Hz an ITD in ms is its number of lags: with 2 bins per lag,
    // quarter lags fall on the ties between bins, which go to the even one.
    struct Setting {
        double rate, binsPerLag;
        std::int32_t last;
    };
    std::vector<float> itd = {nan, inf, -inf, 0.0f, -0.0f, 0.25f, -0.25f, 0.75f, -0.75f,
                              1.25f, 2.25f, 10.0f, -10.0f, 10.5f, -10.6f, 1e30f, -1e30f,
                              std::nextafter(0.25f, 1.0f), std::nextafter(0.25f, 0.0f)};
    for (int i = 0; i < 40; ++i) itd.push_back(static_cast<float>((i * 53 % 97 - 48) * 0.013));
    std::vector<std::uint8_t> ambiguous(itd.size());
    for (std::size_t u = 0; u < itd.size(); ++u) ambiguous[u] = u % 5 == 3 ? 1 : 0;
    const auto size = static_cast<std::int64_t>(itd.size());
    for (const Setting& k : {Setting{1000.0, 2.0, 41}, Setting{44100.0, 32.0, 2881},
                             Setting{48000.0, 8.0, 16}}) {
        for (const BandBinLoops* loops : loopSets()) {
            for (std::int64_t n = 1; n <= 33; ++n) {
                for (std::int64_t start : {std::int64_t{0}, std::int64_t{5}, size - n}) {
                    std::vector<std::int32_t> bins(itd.size(), -7);
                    const auto s = static_cast<std::size_t>(start);
                    loops->cueItd(itd.data() + s, ambiguous.data() + s, k.rate, k.binsPerLag,
                                  k.last, n, bins.data() + s);
                    for (std::size_t u = s; u < s + static_cast<std::size_t>(n); ++u) {
                        ASSERT_EQ(bins[u], cueBinOf(itd[u], ambiguous[u] != 0, k.rate,
                                                    k.binsPerLag, k.last))
                            << "ITD " << itd[u] << ", rate " << k.rate << ", n " << n;
                    }
                    if (s > 0) {
                        ASSERT_EQ(bins[s - 1], -7);
                    }
                    if (s + static_cast<std::size_t>(n) < bins.size()) {
                        ASSERT_EQ(bins[s + static_cast<std::size_t>(n)], -7);
                    }
                }
            }
        }
    }
}

TEST(BandBins, FitWhereTheHistogramsHave32BitBins) {
    EXPECT_TRUE(bandBinsFit(80002, 2881));
    EXPECT_FALSE(bandBinsFit(std::int64_t{1} << 31, 2881));
    EXPECT_FALSE(bandBinsFit(80002, std::int64_t{1} << 32));
    EXPECT_TRUE(bandBinsFit(2, 1));
}

}  // namespace
