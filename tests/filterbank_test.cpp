// The filterbank against its formulas, worked out here with the C library:
// elementary functions, the ERB-number scale, and each filter's magnitude
// response from its impulse response.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vannorel/bands/filterbank.h"
#include "vannorel/numerics/portable_math.h"

using namespace vannorel;

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;
using Complex = std::complex<double>;

// The C library's sine and cosine stop with an illegal instruction under the
// PowerPC emulator; the golden files check the filterbank's bits there.
#if defined(__powerpc__)
#define SKIP_WITHOUT_TRIGONOMETRY() GTEST_SKIP() << "no working sin/cos under the emulator"
#else
// Expands to a void expression, so the call still reads as a statement with its semicolon. The
// PowerPC variant returns from the enclosing function, so the macro has to stand directly in a
// test body, ahead of the first use of sin, cos, tan or std::polar.
#define SKIP_WITHOUT_TRIGONOMETRY() (void)0
#endif

TEST(PortableMath, AgreesWithTheCLibrary) {
    SKIP_WITHOUT_TRIGONOMETRY();
    for (double x : {-700.0, -30.5, -1.0, -1e-9, 0.0, 1e-300, 0.3, 0.6931471805599453, 2.5, 88.7,
                     700.0}) {
        // The bound is relative, a little under two units of double epsilon (2.2e-16), so it means
        // the same at e^-700 as at e^700.
        EXPECT_NEAR(portableExp(x), std::exp(x), 4e-16 * std::exp(x)) << x;
    }
    // e^x - 1 near 0 keeps its relative accuracy; on both sides of the switch
    // from the series to e^x at |x| = 1.
    for (double x : {-699.0, -40.0, -1.0000001, -1.0, -0.9999999, -0.5, -0.1, -2.0833333333333333e-3, -1e-7,
                     -1e-300, 1e-12, 0.25, 0.9999999, 1.0, 3.0}) {
        EXPECT_NEAR(portableExpm1(x), std::expm1(x), 4e-16 * std::fabs(std::expm1(x))) << x;
    }
    for (double x : {1e-300, 1e-5, 0.5, 0.70710678, 1.0, 1.0000001, 1.41421356, 2.0, 10.0,
                     35.96, 1e300}) {
        // The added 1e-300 keeps the tolerance above zero at x = 1, where the logarithm, and with
        // it the relative part, is 0.
        EXPECT_NEAR(portableLog(x), std::log(x), 4e-16 * std::fabs(std::log(x)) + 1e-300) << x;
        EXPECT_NEAR(portableLog10(x), std::log10(x), 4e-16 * std::fabs(std::log10(x)) + 1e-300)
            << x;
    }
    for (double x : {-2.0, 0.0, 0.13, 1.5558, 7.9}) {
        EXPECT_NEAR(portablePow10(x), std::pow(10.0, x), 4e-15 * std::pow(10.0, x)) << x;
    }
    for (double x : {-4.0, -1.0, 0.0, 1e-8, 0.0114, 0.5, 1.5707963267948966, 2.0, 3.0,
                     3.141592653589793, 4.0}) {
        // Sine and cosine get an absolute bound, unlike the functions above: near pi the sine is
        // about 1e-16, where a relative bound would test the rounding of the argument itself. The
        // points stay within -4 to 4, so larger arguments are not covered.
        double s = 0.0;
        double c = 0.0;
        portableSinCos(x, s, c);
        EXPECT_NEAR(s, std::sin(x), 2e-15) << x;
        EXPECT_NEAR(c, std::cos(x), 2e-15) << x;
    }
}

// The ERB-number formula written out separately, so that the library's scale is not checked
// against itself. 0 Hz gives 0, and 1000 Hz gives 21.4 * log10(5.37), about 15.62.
double erbNumberHere(double f) { return 21.4 * std::log10(4.37 * f / 1000.0 + 1.0); }

TEST(ErbScale, BandwidthAndNumberFollowGlasbergAndMoore) {
    // At 1000 Hz the factor is 4.37 * 1 + 1 = 5.37, a bandwidth of about 132.6 Hz; at 0 Hz only
    // the constant 24.7 remains.
    EXPECT_NEAR(erbBandwidth(1000.0), 24.7 * 5.37, 1e-12);
    EXPECT_NEAR(erbBandwidth(0.0), 24.7, 1e-12);
    for (double f : {50.0, 80.0, 1000.0, 8000.0, 20000.0}) {
        EXPECT_NEAR(erbNumber(f), erbNumberHere(f), 1e-13) << f;
        // The inverse is fed from the formula here, not from erbNumber, so errors in the two
        // library functions cannot cancel.
        EXPECT_NEAR(frequencyOfErbNumber(erbNumberHere(f)), f, 1e-10 * f) << f;
    }
}

TEST(ErbScale, CentreFrequenciesStepByOneOverTheDensity) {
    struct Case {
        // bands is the expected count, floor(span * density) + 1. For 80 to 8000 Hz the span of
        // 30.5 gives 31 at density 1, 62 at density 2 (61.0 steps) and 16 at density 0.5 (15.25
        // steps). A range of zero width, or one narrower than a step, still gives one band.
        double low, high, density;
        std::size_t bands;
    };
    // 80 Hz to 8 kHz spans 30.5 ERB-numbers: 31 bands at one per ERB.
    for (const Case& c : {Case{80, 8000, 1, 31}, Case{80, 8000, 2, 62}, Case{80, 8000, 0.5, 16},
                          Case{1000, 1000, 1, 1}, Case{500, 510, 1, 1}}) {
        const std::vector<double> cf = erbSpacedFrequencies(c.low, c.high, c.density);
        // Has to stop the test on a mismatch: front() and back() below are undefined on an empty
        // vector.
        ASSERT_EQ(cf.size(), c.bands) << c.low << " " << c.high << " " << c.density;
        // Exact on purpose: the first centre is the requested low edge itself, with no rounding
        // from a trip through the ERB scale and back.
        EXPECT_EQ(cf.front(), c.low);
        for (std::size_t k = 0; k < cf.size(); ++k) {
            const double e = erbNumberHere(c.low) + static_cast<double>(k) / c.density;
            EXPECT_NEAR(cf[k], (std::pow(10.0, e / 21.4) - 1.0) * 1000.0 / 4.37, 1e-9 * cf[k]);
        }
        // Together with the next check this fixes where the list ends: the last centre may pass
        // the high edge by rounding only, and one more step would lie beyond it, so no band is
        // missing at the top.
        EXPECT_LE(cf.back(), c.high * (1 + 1e-12));
        EXPECT_GT(erbNumberHere(cf.back()) + 1.0 / c.density, erbNumberHere(c.high));
    }
    // A low edge of zero or below, a high edge below the low one, a density of zero and a high
    // edge that is NaN or infinite are each answered with an empty list.
    for (const Case& bad : {Case{0, 8000, 1, 0}, Case{-5, 8000, 1, 0}, Case{800, 80, 1, 0},
                            Case{80, 8000, 0, 0}, Case{80, NAN, 1, 0}, Case{80, INFINITY, 1, 0}}) {
        EXPECT_TRUE(erbSpacedFrequencies(bad.low, bad.high, bad.density).empty()) << bad.low;
    }
}

// The impulse response of a band, n samples.
std::vector<double> impulseResponse(double fc, double fs, std::size_t n) {
    // n must be at least 1, since the first sample is set without a check.
    std::vector<float> impulse(n, 0.0f);
    impulse[0] = 1.0f;
    std::vector<double> h(n);
    GammatoneFilter filter(gammatoneCoefficients(fc, fs));
    filter.filter(impulse.data(), h.data(), 1);  // in two calls: the state carries over
    filter.filter(impulse.data() + 1, h.data() + 1, static_cast<std::int64_t>(n - 1));
    return h;
}

// The Fourier sum of h at the single frequency f, one pass over all samples. It equals the
// filter's response only if h has died away by its last sample, so callers must pass a long enough
// response. At f = 0 it is the plain sum of h, the gain for a constant signal.
double magnitudeAt(const std::vector<double>& h, double f, double fs) {
    Complex sum = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        sum += h[n] * std::polar(1.0, -2.0 * pi * f * static_cast<double>(n) / fs);
    }
    return std::abs(sum);
}

// The band signal is 2 Re(w) of the complex cascade g^4 / (1 - p z^-1)^4,
// so its response is H(f) + conj(H(-f)).
double designedMagnitude(double fc, double fs, double f) {
    // The bandwidth is 1.019 ERB and sets the pole radius: for fc = 1000 at 44100 Hz, b is about
    // 135.2 Hz and lambda about 0.981. The pole's angle is the centre frequency's.
    const double b = 1.019 * 24.7 * (4.37 * fc / 1000.0 + 1.0);
    const double lambda = std::exp(-2.0 * pi * b / fs);
    const Complex p = std::polar(lambda, 2.0 * pi * fc / fs);
    auto H = [&](double freq) {
        // At freq = fc the rotation cancels the pole's angle and the stage becomes (1 - lambda) /
        // (1 - lambda) = 1, so the cascade has unit gain at its centre. The mirrored term added
        // below moves the sum slightly off 1.
        const Complex stage = (1.0 - lambda) / (1.0 - p * std::polar(1.0, -2.0 * pi * freq / fs));
        return stage * stage * stage * stage;
    };
    return std::abs(H(f) + std::conj(H(-f)));
}

TEST(Gammatone, MagnitudeAtCentreAndOneErbAway) {
    SKIP_WITHOUT_TRIGONOMETRY();
    // The analogue 4th-order gammatone falls to (1 + (ERB / b)^2)^-2 one ERB
    // from its centre, b = 1.019 ERB: 0.2595 (-11.7 dB).
    const double oneErb = std::pow(1.0 + 1.0 / (1.019 * 1.019), -2.0);
    struct Case {
        // analogueTolerance is relative. It is wider where the centre is high against the sample
        // rate, because the sampled filter then departs further from the analogue formula: 0.01
        // for 1000 Hz but 0.05 for 7600 Hz at 44100.
        double fc, fs, analogueTolerance;
    };
    for (const Case& c : {Case{100, 44100, 0.01}, Case{80, 44100, 0.01}, Case{1000, 44100, 0.01},
                          Case{4000, 48000, 0.02}, Case{7600, 44100, 0.05},
                          Case{500, 16000, 0.02}}) {
        // 65536 samples are ample even for the narrowest band here: at 80 Hz the pole's decay over
        // that length is about e^-317, so cutting the response off does not show at the 1e-9
        // tolerance.
        const std::vector<double> h = impulseResponse(c.fc, c.fs, 1 << 16);
        const double erb = 24.7 * (4.37 * c.fc / 1000.0 + 1.0);
        for (double f : {c.fc, c.fc - erb, c.fc + erb}) {
            const double measured = magnitudeAt(h, f, c.fs);
            // The tight check holds the filter to its own digital design; the looser one below
            // holds that design to the gammatone shape.
            EXPECT_NEAR(measured, designedMagnitude(c.fc, c.fs, f), 1e-9) << c.fc << " at " << f;
            // Exact comparison works because f is an unchanged copy of c.fc in that case.
            const double analogue = f == c.fc ? 1.0 : oneErb;
            EXPECT_NEAR(measured, analogue, c.analogueTolerance * analogue)
                << c.fc << " at " << f;
        }
    }
}

TEST(Gammatone, StableAndDecayingAtLowAndHighCentres) {
    for (double fc : {20.0, 100.0, 8000.0, 21000.0}) {
        const GammatoneCoefficients k = gammatoneCoefficients(fc, 44100);
        // A pole inside the unit circle is the condition for a recursive filter to be stable.
        EXPECT_LT(std::hypot(k.poleRe, k.poleIm), 1.0) << fc;
        const std::vector<double> h = impulseResponse(fc, 44100, 1 << 17);
        double peak = 0.0;
        for (double v : h) peak = std::max(peak, std::fabs(v));
        // The strict comparison also fails for a response that is all zeros, since the peak would
        // then be 0.
        EXPECT_LT(std::fabs(h.back()), 1e-12 * peak) << fc;
    }
}

TEST(Envelope, LowPassIsButterworthAndRectifies) {
    SKIP_WITHOUT_TRIGONOMETRY();
    const double fs = 44100;
    const LowPassCoefficients q = butterworthLowPass(1000, fs);
    const std::size_t n = 1 << 14;
    std::vector<double> h(n, 0.0);
    h[0] = 1.0;  // a non-negative impulse passes the rectifier unchanged
    // Filters in place: h goes in as the impulse and comes out as the response.
    EnvelopeFilter(q).apply(h.data(), static_cast<std::int64_t>(n));
    EXPECT_NEAR(magnitudeAt(h, 0.0, fs), 1.0, 1e-12);
    // The cut-off is the half-power point, so the magnitude there is sqrt(1/2), about 0.707.
    EXPECT_NEAR(magnitudeAt(h, 1000.0, fs), std::sqrt(0.5), 1e-9);
    // Butterworth: |H|^2 = 1 / (1 + (tan(pi f/fs) / tan(pi fc/fs))^4).
    const double ratio = std::tan(pi * 3000 / fs) / std::tan(pi * 1000 / fs);
    // The tangents carry the frequency warping of the digital design. Here the ratio is about
    // 3.04, its fourth power about 85.6, and the expected magnitude about 0.107.
    EXPECT_NEAR(magnitudeAt(h, 3000.0, fs), 1.0 / std::sqrt(1.0 + std::pow(ratio, 4)), 1e-9);

    // A constant -1 has nothing left after rectification, so the output must be zero throughout;
    // EXPECT_EQ accepts either sign of zero.
    std::vector<double> negative(100, -1.0);
    EnvelopeFilter(q).apply(negative.data(), 100);
    for (double v : negative) EXPECT_EQ(v, 0.0);
}

}  // namespace

// Filters run side by side give each filter's own bits, band signal alone,
// analytic (both parts) and with the Hilbert envelopes beside them (of all
// but every third filter, each with its own mean's cut-off), for every
// number of them (odd ones padded), block lengths around the vector's four
// samples, and states carried from block to block; the signal has silence
// (signed zeros), subnormals, a step, noise and late non-finite samples.
enum class Outputs { band, analytic, envelope };

class SideBySide : public ::testing::TestWithParam<Outputs> {};

// Two sets of filters start from equal coefficients. One set runs filter by filter and gives the
// expected output, the other runs through the group functions, and both see the same blocks in the
// same order. Any difference in arithmetic or in carried state then shows in the final byte
// comparison.
TEST_P(SideBySide, GiveEachFiltersOwnBits) {
    // The envelope is formed from both parts of the analytic signal, so that mode takes the
    // analytic path too.
    const bool analytic = GetParam() != Outputs::band;
    const bool envelopes = GetParam() == Outputs::envelope;
    const std::int64_t n = 9000;
    std::vector<std::vector<float>> inputs(gammatoneLanes, std::vector<float>(n, 0.0f));
    // One generator state runs on through all inputs, so each gets different noise, the same on
    // every run.
    std::uint32_t state = 7;
    for (std::size_t c = 0; c < inputs.size(); ++c) {
        std::vector<float>& x = inputs[c];
        for (std::int64_t t = 0; t < n; ++t) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits, scaled by 2^-23, lie in [0, 2) and shift to [-1, 1). Each step is
            // exact in single precision.
            const float noise = static_cast<float>(state >> 8) * 0x1p-23f - 1.0f;
            float v = t < 50 ? 0.0f : t < 60 ? 1e-41f : t < 500 ? 1.0f : noise;
            // Must follow the line above, which would otherwise overwrite it. It puts a negative
            // zero in the middle of the silence.
            if (t == 40) v = -0.0f;
            x[static_cast<std::size_t>(t)] = v;
        }
    }
    // Placed late because a recursive filter carries a non-finite sample into its later output;
    // thousands of finite samples are compared first.
    inputs[1][8000] = std::numeric_limits<float>::quiet_NaN();
    inputs[2][8500] = std::numeric_limits<float>::infinity();
    inputs[6][7000] = -std::numeric_limits<float>::infinity();
    const double centres[gammatoneLanes] = {80.0, 250.0, 1000.0, 2500.0,
                                            4000.0, 8000.0, 12000.0, 15000.0};
    // The lengths must add up to n: the first eight sum to 4127, 4096 more make 8223, and the last
    // is the remaining 777. They include an empty block, blocks shorter than four samples, and
    // long ones leaving 3 (4099), 0 (4096) and 1 (777) samples over a multiple of four.
    const std::int64_t blocks[] = {0, 1, 3, 4, 5, 7, 8, 4099, 4096, n - 8223};
    // Filters, means and outputs are built anew for each count, so no state leaks from one group
    // size to the next.
    for (int count = 1; count <= gammatoneLanes; ++count) {
        std::vector<GammatoneFilter> alone, together;
        std::vector<AnalyticEnvelope> ownMeans, laneMeans;
        for (int i = 0; i < count; ++i) {
            alone.emplace_back(gammatoneCoefficients(centres[i], 44100));
            together.emplace_back(gammatoneCoefficients(centres[i], 44100));
            // Each mean has its own cut-off: 10, 15 and 20 for the first three, 0 for the fourth,
            // 30 for the fifth. A mix-up between lanes therefore changes the result, and the zero
            // cut-off is covered from four filters on.
            ownMeans.emplace_back(i == 3 ? 0.0 : 10.0 + 5.0 * i, 44100.0);
            laneMeans.push_back(ownMeans.back());
        }
        // Leaves out filters 1, 4 and 7, so groups of two or more mix lanes with and without an
        // envelope.
        auto hasEnvelope = [envelopes](int i) { return envelopes && i % 3 != 1; };
        using Rows = std::vector<std::vector<double>>;
        Rows expected(count, std::vector<double>(n)), produced(expected);
        Rows expectedIm(expected), producedIm(expected);
        std::int64_t start = 0;
        for (std::int64_t length : blocks) {
            GammatoneFilter* filters[gammatoneLanes];
            const float* in[gammatoneLanes];
            double* out[gammatoneLanes];
            double* im[gammatoneLanes];
            AnalyticEnvelope* means[gammatoneLanes];
            for (int i = 0; i < count; ++i) {
                const auto u = static_cast<std::size_t>(i);
                const float* x = inputs[u].data() + start;
                if (analytic) {
                    alone[u].filterAnalytic(x, expected[u].data() + start,
                                            expectedIm[u].data() + start, length);
                    if (hasEnvelope(i)) {
                        // The envelope is written over the imaginary part, so expectedIm holds
                        // envelopes for these filters and is compared as such below.
                        ownMeans[u].apply(expected[u].data() + start,
                                          expectedIm[u].data() + start,
                                          expectedIm[u].data() + start, length);
                    }
                } else {
                    alone[u].filter(x, expected[u].data() + start, length);
                }
                // Pointers into the vector stay valid because it no longer grows; the filter's
                // state persists there from block to block.
                filters[i] = &together[u];
                in[i] = x;
                out[i] = produced[u].data() + start;
                im[i] = producedIm[u].data() + start;
                // A null mean marks a filter that runs without an envelope.
                means[i] = hasEnvelope(i) ? &laneMeans[u] : nullptr;
            }
            if (envelopes) {
                // Array entries from count on are never set, so a group function may read only the
                // first count of each.
                filterGammatoneEnvelopeGroup(filters, means, in, out, im, count, length);
            } else if (analytic) {
                filterGammatoneAnalyticGroup(filters, in, out, im, count, length);
            } else {
                filterGammatoneGroup(filters, in, out, count, length);
            }
            start += length;
        }
        // Guards the block table: after a change to n or a length, the comparison below would
        // otherwise cover samples that were never filtered.
        ASSERT_EQ(start, n);
        for (int i = 0; i < count; ++i) {
            const auto u = static_cast<std::size_t>(i);
            // Compares bytes, not values: == would call 0.0 and -0.0 equal and would reject a NaN
            // that matches bit for bit.
            EXPECT_EQ(std::memcmp(expected[u].data(), produced[u].data(), n * sizeof(double)), 0)
                << count << " filters, filter " << i;
            if (envelopes && !hasEnvelope(i)) continue;  // its im is scratch
            EXPECT_EQ(
                std::memcmp(expectedIm[u].data(), producedIm[u].data(), n * sizeof(double)), 0)
                << count << " filters, filter " << i
                << (envelopes ? ", envelope" : ", imaginary part");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Gammatone, SideBySide,
                         ::testing::Values(Outputs::band, Outputs::analytic, Outputs::envelope),
                         [](const ::testing::TestParamInfo<Outputs>& p) {
                             // Ends the test name, as in
                             // Gammatone/SideBySide.GiveEachFiltersOwnBits/Envelope. GoogleTest
                             // needs these suffixes to be unique and free of spaces and
                             // punctuation.
                             return p.param == Outputs::band       ? "BandSignal"
                                    : p.param == Outputs::analytic ? "Analytic"
                                                                   : "Envelope";
                         });
