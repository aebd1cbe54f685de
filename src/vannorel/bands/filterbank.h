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
    explicit GammatoneFilter(const GammatoneCoefficients& c) : c_(c) {}
    // out[i] = band signal of in[i], in the sequence of every sample so far.
    void filter(const float* in, double* out, std::int64_t n);

private:
    GammatoneCoefficients c_;
    double re_[4] = {0.0, 0.0, 0.0, 0.0};
    double im_[4] = {0.0, 0.0, 0.0, 0.0};
};

// Envelope of a band: half-wave rectification, then a second-order
// Butterworth low-pass (bilinear transform, cut-off prewarped).
struct LowPassCoefficients {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;  // numerator
    double a1 = 0.0, a2 = 0.0;            // denominator (a0 = 1)
};

LowPassCoefficients butterworthLowPass(double cutoff, double fs);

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
