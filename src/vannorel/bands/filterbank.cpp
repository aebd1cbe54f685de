/*
 * Designs and runs the band filters and the two kinds of envelope. The design functions turn
 * frequencies into coefficients once; the filter objects then keep their state between calls, so
 * the blocks of a channel must arrive in order and without gaps. The group functions all lead into
 * filterGroup, which splits the filters over the vector kernels the processor offers and falls
 * back to the scalar loop for the rest. Filter state and envelope means live in the objects, not
 * in the kernels, so successive blocks may take different routes.
 */
#include "vannorel/bands/filterbank.h"

#include <cmath>

#include "vannorel/numerics/portable_math.h"

namespace vannorel {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

}  // namespace

double erbBandwidth(double f) { return 24.7 * (4.37 * f / 1000.0 + 1.0); }

double erbNumber(double f) { return 21.4 * portableLog10(4.37 * f / 1000.0 + 1.0); }

// Undoes erbNumber step by step: e = 21.4 gives (10 - 1) * 1000 / 4.37, about 2059.5 Hz, for which
// erbNumber takes the logarithm of 10 and returns 21.4.
double frequencyOfErbNumber(double e) {
    return (portablePow10(e / 21.4) - 1.0) * 1000.0 / 4.37;
}

std::vector<double> erbSpacedFrequencies(double low, double high, double bandsPerErb) {
    std::vector<double> frequencies;
    if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(bandsPerErb) ||
        !(low > 0.0) || high < low || !(bandsPerErb > 0.0)) {
        return frequencies;
    }
    const double first = erbNumber(low);
    const double span = (erbNumber(high) - first) * bandsPerErb;
    // The small tolerance keeps the top frequency when rounding leaves the span just short of a
    // whole number: 9.9999999999 still gives 11 frequencies. With high equal to low the span is 0
    // and the result is low alone.
    const auto count = static_cast<std::int64_t>(std::floor(span + 1e-9)) + 1;
    for (std::int64_t k = 0; k < count; ++k) {
        // The first entry is low itself, since the round trip through the ERB-number could change
        // its last bits. The others are computed from k directly, so rounding errors do not add up
        // along the list.
        frequencies.push_back(k == 0 ? low
                                     : frequencyOfErbNumber(first + static_cast<double>(k) /
                                                                        bandsPerErb));
    }
    return frequencies;
}

GammatoneCoefficients gammatoneCoefficients(double fc, double fs) {
    const double b = 1.019 * erbBandwidth(fc);
    // For positive fc and fs this radius is below 1, so the filter's state decays; a wider band
    // gives a smaller radius and a faster decay.
    const double lambda = portableExp(-2.0 * pi * b / fs);
    double s = 0.0;
    double c = 0.0;
    portableSinCos(2.0 * pi * fc / fs, s, c);
    GammatoneCoefficients k;
    k.poleRe = lambda * c;
    k.poleIm = lambda * s;
    k.gain = 1.0 - lambda;
    return k;
}

namespace {

// The four stages of one filter over n samples: re[t] the band signal,
// and, where im is given, im[t] twice the last stage's imaginary part.
// One loop for both, so the band signal has the same bits either way.
template <bool withImaginary>
void runStages(const GammatoneCoefficients& c, GammatoneFilter::Stages& stages,
               const float* in, double* re, double* im, std::int64_t n) {
    const double pr = c.poleRe;
    const double pi_ = c.poleIm;
    const double g = c.gain;
    double* const sr = stages.re;
    double* const si = stages.im;
    // The state is worked on in locals and written back after the loop, which is what lets the
    // next block continue where this one ends.
    double r0 = sr[0], r1 = sr[1], r2 = sr[2], r3 = sr[3];
    double i0 = si[0], i1 = si[1], i2 = si[2], i3 = si[3];
    for (std::int64_t t = 0; t < n; ++t) {
        // Stage s: w <- g u + p w, with u the previous stage's new output
        // (the input sample, real, for the first stage).
        const double x = static_cast<double>(in[t]);
        // Every new value is formed before any old one is replaced: each stage needs its own
        // output of the previous sample but the preceding stage's output of this one. Overwriting
        // r0 early would corrupt ni0, which still reads it.
        const double nr0 = g * x + (pr * r0 - pi_ * i0);
        const double ni0 = pr * i0 + pi_ * r0;
        const double nr1 = g * nr0 + (pr * r1 - pi_ * i1);
        const double ni1 = g * ni0 + (pr * i1 + pi_ * r1);
        const double nr2 = g * nr1 + (pr * r2 - pi_ * i2);
        const double ni2 = g * ni1 + (pr * i2 + pi_ * r2);
        const double nr3 = g * nr2 + (pr * r3 - pi_ * i3);
        const double ni3 = g * ni2 + (pr * i3 + pi_ * r3);
        r0 = nr0; i0 = ni0;
        r1 = nr1; i1 = ni1;
        r2 = nr2; i2 = ni2;
        r3 = nr3; i3 = ni3;
        re[t] = 2.0 * r3;
        // In the version without imaginary parts im is null, and this condition keeps it from
        // being touched.
        if (withImaginary) im[t] = 2.0 * i3;
    }
    sr[0] = r0; sr[1] = r1; sr[2] = r2; sr[3] = r3;
    si[0] = i0; si[1] = i1; si[2] = i2; si[3] = i3;
}

}  // namespace

void GammatoneFilter::filter(const float* in, double* out, std::int64_t n) {
    runStages<false>(c_, stages_, in, out, nullptr, n);
}

namespace {

// The lane kernels of this processor, asked for once.
struct LaneKernels {
    const GammatoneLaneKernel* avx512;
    const GammatoneLaneKernel* avx2;
};

const LaneKernels& laneKernels() {
    static const LaneKernels kernels{avx512GammatoneLanes(), avx2GammatoneLanes()};
    return kernels;
}

// count filters (1 <= count <= kernel.width) in the kernel's lanes, with
// the envelopes of those that have one where envelopes is given. The free
// lanes run a copy of the first filter whose outputs go to a scrap block,
// and whose state is dropped afterwards.
void filterPadded(const GammatoneLaneKernel& kernel, GammatoneFilter* const* filters,
                  AnalyticEnvelope* const* envelopes, const float* const* in,
                  double* const* re, double* const* im, int count, std::int64_t n) {
    const int width = kernel.width;
    // Zeroed so that free lanes, and lanes whose filter has no envelope, run with step 0 and mean
    // 0.
    LaneEnvelopes lanesEnvelopes{};
    LaneEnvelopes* env = envelopes == nullptr ? nullptr : &lanesEnvelopes;
    for (int i = 0; env != nullptr && i < count; ++i) {
        if (envelopes[i] == nullptr) continue;
        env->step[i] = envelopes[i]->step();
        env->mean[i] = envelopes[i]->mean();
    }
    if (count == width) {
        kernel.run(filters, in, re, im, env, n);
    } else {
        // Bounds the scrap arrays on the stack whatever n is: 1300 samples run as 512, 512 and
        // 276.
        constexpr std::int64_t chunk = 512;
        // Every free lane points to this one spare and reads the first filter's input, so all of
        // them compute the same values and may share its state and the scrap output. Using
        // filters[0] itself would let a free lane write to a state that is in use.
        GammatoneFilter spare(filters[0]->coefficients());
        GammatoneFilter* lanes[gammatoneLanes];
        double scrap[chunk];
        double scrapIm[chunk];
        for (int i = 0; i < width; ++i) lanes[i] = i < count ? filters[i] : &spare;
        for (std::int64_t t = 0; t < n; t += chunk) {
            const std::int64_t m = n - t < chunk ? n - t : chunk;
            const float* blockIn[gammatoneLanes];
            double* blockRe[gammatoneLanes];
            double* blockIm[gammatoneLanes];
            for (int i = 0; i < width; ++i) {
                blockIn[i] = in[i < count ? i : 0] + t;
                blockRe[i] = i < count ? re[i] + t : scrap;
                blockIm[i] = im == nullptr ? nullptr : i < count ? im[i] + t : scrapIm;
            }
            // The filters' states and env carry over from one chunk to the next, so the chunk
            // borders leave no trace in the results.
            kernel.run(lanes, blockIn, blockRe, im == nullptr ? nullptr : blockIm, env, m);
        }
    }
    // The lanes work on copies of the means; without this step the next block would start again
    // from the old ones.
    for (int i = 0; env != nullptr && i < count; ++i) {
        if (envelopes[i] != nullptr) envelopes[i]->mean() = env->mean[i];
    }
}

// filterGammatoneGroup, filterGammatoneAnalyticGroup and
// filterGammatoneEnvelopeGroup (im null: the band signal alone; envelopes
// null: no envelope): as many filters at a time as the widest kernel fits,
// a group of five to seven in AVX-512 (the free lanes padded) rather than
// four and the rest.
void filterGroup(GammatoneFilter* const* filters, AnalyticEnvelope* const* envelopes,
                 const float* const* in, double* const* re, double* const* im, int count,
                 std::int64_t n) {
    const LaneKernels& kernels = laneKernels();
    for (int first = 0; first < count;) {
        const int left = count - first;
        double* const* groupIm = im == nullptr ? nullptr : im + first;
        AnalyticEnvelope* const* groupEnvelopes = envelopes == nullptr ? nullptr : envelopes + first;
        // With both kernels, 7 filters take one padded AVX-512 run and 4 take one AVX2 run. With
        // AVX2 alone, 5 filters run as 4 in lanes and the last one by itself in the scalar branch.
        if (kernels.avx512 != nullptr && left > 4) {
            const int m = left < 8 ? left : 8;
            filterPadded(*kernels.avx512, filters + first, groupEnvelopes, in + first, re + first,
                         groupIm, m, n);
            first += m;
        } else if (kernels.avx2 != nullptr && left > 1) {
            const int m = left < 4 ? left : 4;
            filterPadded(*kernels.avx2, filters + first, groupEnvelopes, in + first, re + first,
                         groupIm, m, n);
            first += m;
        } else {
            if (im == nullptr) {
                filters[first]->filter(in[first], re[first], n);
            } else {
                filters[first]->filterAnalytic(in[first], re[first], im[first], n);
                if (envelopes != nullptr && envelopes[first] != nullptr) {
                    // Input and output share im here, which works because apply reads im[t] before
                    // it writes out[t].
                    envelopes[first]->apply(re[first], im[first], im[first], n);
                }
            }
            ++first;
        }
    }
}

}  // namespace

int gammatoneLaneWidth() {
    const LaneKernels& kernels = laneKernels();
    return kernels.avx512 != nullptr ? 8 : kernels.avx2 != nullptr ? 4 : 1;
}

void filterGammatoneGroup(GammatoneFilter* const* filters, const float* const* in,
                          double* const* out, int count, std::int64_t n) {
    filterGroup(filters, nullptr, in, out, nullptr, count, n);
}

void filterGammatoneAnalyticGroup(GammatoneFilter* const* filters, const float* const* in,
                                  double* const* re, double* const* im, int count,
                                  std::int64_t n) {
    filterGroup(filters, nullptr, in, re, im, count, n);
}

void filterGammatoneEnvelopeGroup(GammatoneFilter* const* filters,
                                  AnalyticEnvelope* const* envelopes, const float* const* in,
                                  double* const* re, double* const* im, int count,
                                  std::int64_t n) {
    filterGroup(filters, envelopes, in, re, im, count, n);
}

void GammatoneFilter::filterAnalytic(const float* in, double* re, double* im, std::int64_t n) {
    runStages<true>(c_, stages_, in, re, im, n);
}

AnalyticEnvelope::AnalyticEnvelope(double cutoff, double fs)
    : step_(1.0 - portableExp(-2.0 * pi * cutoff / fs)) {}

void AnalyticEnvelope::apply(const double* re, const double* im, double* out, std::int64_t n) {
    double mean = mean_;
    for (std::int64_t t = 0; t < n; ++t) {
        const double magnitude = std::sqrt(re[t] * re[t] + im[t] * im[t]);
        // The mean takes in the current magnitude before it is subtracted. With step 0.25 and a
        // mean of 0, a first magnitude of 4 moves the mean to 1 and gives 3.
        mean = mean + step_ * (magnitude - mean);
        out[t] = magnitude - mean;
    }
    mean_ = mean;
}

LowPassCoefficients butterworthLowPass(double cutoff, double fs) {
    double s = 0.0;
    double c = 0.0;
    portableSinCos(pi * cutoff / fs, s, c);
    // The cutoff must stay below fs / 2, where the tangent grows without bound. At fs / 4, k is 1,
    // so b0 is about 0.293, a1 is 0 and a2 about 0.172; the gain at 0 Hz is then 4 * 0.293 /
    // 1.172, which is 1.
    const double k = s / c;  // tan(pi cutoff / fs)
    const double root2 = std::sqrt(2.0);
    const double norm = 1.0 / (1.0 + root2 * k + k * k);
    LowPassCoefficients q;
    q.b0 = k * k * norm;
    q.b1 = 2.0 * q.b0;
    q.b2 = q.b0;
    q.a1 = 2.0 * (k * k - 1.0) * norm;
    q.a2 = (1.0 - root2 * k + k * k) * norm;
    return q;
}

void EnvelopeFilter::apply(double* values, std::int64_t n) {
    double x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
    for (std::int64_t t = 0; t < n; ++t) {
        // Rectifies before filtering, so x1 and x2 hold rectified inputs. A NaN fails the
        // comparison and enters as 0, which keeps it out of the recursive state.
        const double x = values[t] > 0.0 ? values[t] : 0.0;
        const double y = ((c_.b0 * x + c_.b1 * x1) + c_.b2 * x2) - (c_.a1 * y1 + c_.a2 * y2);
        // The older value must move first; setting x1 before x2 would lose the previous input, and
        // likewise for y.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        values[t] = y;
    }
    x1_ = x1; x2_ = x2; y1_ = y1; y2_ = y2;
}

}  // namespace vannorel
