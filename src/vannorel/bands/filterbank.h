// The auditory filterbank: 4th-order gammatone filters with centre
// frequencies on the ERB-number scale (Glasberg and Moore 1990), and the
// optional envelope stage of a band.
//
// Each band filter is a cascade of four identical complex one-pole filters
//     w[n] = g x[n] + p w[n-1],   p = lambda e^(i omega),
//     lambda = e^(-2 pi b / fs), omega = 2 pi fc / fs, b = 1.019 ERB(fc),
// which is the one-pole low-pass of the signal shifted down by fc, shifted
// back up (rotating the pole instead of the signal needs no running phase,
// which would drift over hours). The band signal is twice the real part of
// the last stage's output; with g = 1 - lambda the band's gain is 1 at fc
// (apart from the
// small share of the negative frequencies). All arithmetic is in double, in
// the fixed order written below, with coefficients from portable_math: the
// band signals have the same bits on every target.
#pragma once

#include <cstdint>
#include <vector>

namespace vannorel {

// Equivalent rectangular bandwidth in Hz at frequency f (Hz).
double erbBandwidth(double f);
// ERB-number (Cams) of frequency f, and its inverse.
double erbNumber(double f);
double frequencyOfErbNumber(double e);

// Centre frequencies from low upwards in steps of 1/bandsPerErb ERB-numbers,
// up to and including high (with a tolerance of 1e-9 ERB-numbers). Empty when
// the arguments are not finite, low <= 0, high < low or bandsPerErb <= 0.
std::vector<double> erbSpacedFrequencies(double low, double high, double bandsPerErb);

struct GammatoneCoefficients {
    double poleRe = 0.0;  // lambda cos(omega)
    double poleIm = 0.0;  // lambda sin(omega)
    double gain = 0.0;    // g = 1 - lambda, per stage
};

// The filter of a band at fc Hz for sampling frequency fs Hz.
GammatoneCoefficients gammatoneCoefficients(double fc, double fs);

// One channel's filter state; filters blocks in sequence.
class GammatoneFilter {
public:
    // The four stages' outputs of the last sample (real and imaginary parts).
    struct Stages {
        double re[4] = {0.0, 0.0, 0.0, 0.0};
        double im[4] = {0.0, 0.0, 0.0, 0.0};
    };

    explicit GammatoneFilter(const GammatoneCoefficients& c) : c_(c) {}
    // out[i] = band signal of in[i], in the sequence of every sample so far.
    void filter(const float* in, double* out, std::int64_t n);
    // The same samples and the analytic band signal: re[i] is out[i] of
    // filter, bit for bit, and im[i] twice the last stage's imaginary part.
    // sqrt(re^2 + im^2) is the band's Hilbert envelope.
    void filterAnalytic(const float* in, double* re, double* im, std::int64_t n);

    const GammatoneCoefficients& coefficients() const { return c_; }
    Stages& stages() { return stages_; }

private:
    GammatoneCoefficients c_;
    Stages stages_;
};

// The most filters that run side by side, in the lanes of one vector.
constexpr int gammatoneLanes = 8;

// How many filters this processor runs side by side: 8 with AVX-512, 4 with
// AVX2, otherwise 1.
int gammatoneLaneWidth();

// Runs count filters (1 <= count <= gammatoneLanes) on n samples each:
// filters[i] filters in[i] into out[i], exactly as filters[i]->filter would
// (the same operations in the same order, so the same bits), in the lanes
// of AVX-512 or AVX2 where the processor has them, one after another
// elsewhere.
void filterGammatoneGroup(GammatoneFilter* const* filters, const float* const* in,
                          double* const* out, int count, std::int64_t n);
// The same for filterAnalytic: re[i] and im[i] exactly as
// filters[i]->filterAnalytic(in[i], re[i], im[i], n) would give them.
void filterGammatoneAnalyticGroup(GammatoneFilter* const* filters, const float* const* in,
                                  double* const* re, double* const* im, int count,
                                  std::int64_t n);

class AnalyticEnvelope;

// The same for filterAnalytic followed by the Hilbert envelope of each
// filter that has one (envelopes[i] not null): re[i] as filterAnalytic
// gives it, and im[i] the doubles envelopes[i]->apply(re[i], imaginary
// parts, ...) would give, its running mean carried on; im[i] of a filter
// without an envelope is used as scratch. The magnitudes and running means
// run in the filters' lanes, beside the filters.
void filterGammatoneEnvelopeGroup(GammatoneFilter* const* filters,
                                  AnalyticEnvelope* const* envelopes, const float* const* in,
                                  double* const* re, double* const* im, int count,
                                  std::int64_t n);

// The running means of the Hilbert envelopes of a kernel's lanes: each
// lane's 1 - e^(-2 pi cutoff / fs) and mean (0 and 0 in a lane without an
// envelope, whose outputs are not used).
struct LaneEnvelopes {
    double step[gammatoneLanes];
    double mean[gammatoneLanes];
};

// A lane kernel: exactly width filters (4 with AVX2, 8 with AVX-512) side by
// side, the band signal into re, and where im is given the imaginary parts
// into im (the analytic loop), or with env given the envelopes (the
// envelope loop).
struct GammatoneLaneKernel {
    int width;
    void (*band)(GammatoneFilter* const*, const float* const*, double* const*, std::int64_t);
    void (*analytic)(GammatoneFilter* const*, const float* const*, double* const*,
                     double* const*, std::int64_t);
    void (*envelope)(GammatoneFilter* const*, LaneEnvelopes&, const float* const*,
                     double* const*, double* const*, std::int64_t);

    void run(GammatoneFilter* const* f, const float* const* in, double* const* re,
             double* const* im, LaneEnvelopes* env, std::int64_t n) const {
        if (env != nullptr) {
            envelope(f, *env, in, re, im, n);
        } else if (im != nullptr) {
            analytic(f, in, re, im, n);
        } else {
            band(f, in, re, n);
        }
    }
};

// The lane kernel of each instruction set, null where this processor or
// build does not run it.
const GammatoneLaneKernel* avx2GammatoneLanes();
const GammatoneLaneKernel* avx512GammatoneLanes();

// Envelope of a band: half-wave rectification, then a second-order
// Butterworth low-pass (bilinear transform, cut-off prewarped).
struct LowPassCoefficients {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;  // numerator
    double a1 = 0.0, a2 = 0.0;            // denominator (a0 = 1)
};

LowPassCoefficients butterworthLowPass(double cutoff, double fs);

// The Hilbert envelope of a band without its mean: the magnitude of the
// analytic band signal, less its first-order low-pass at cutoff Hz, so that
// the correlation of two envelopes measures their fluctuations, not their
// levels (a cutoff of 0 keeps the mean). No other low-pass and no
// compression.
class AnalyticEnvelope {
public:
    AnalyticEnvelope(double cutoff, double fs);
    // out[i] = envelope of (re[i], im[i]), in the sequence of every value so far.
    void apply(const double* re, const double* im, double* out, std::int64_t n);
    // The running mean's step and state, for the filters that run the
    // envelope in their lanes (filterGammatoneEnvelopeGroup).
    double step() const { return step_; }
    double& mean() { return mean_; }

private:
    double step_;  // 1 - e^(-2 pi cutoff / fs)
    double mean_ = 0.0;
};

class EnvelopeFilter {
public:
    explicit EnvelopeFilter(const LowPassCoefficients& c) : c_(c) {}
    // Replaces values[i] by the envelope, in the sequence of every value so far.
    void apply(double* values, std::int64_t n);

private:
    LowPassCoefficients c_;
    double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

}  // namespace vannorel
