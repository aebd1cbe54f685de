#include "vannorel/bands/filterbank.h"

#include <cmath>

#include "vannorel/numerics/portable_math.h"

namespace vannorel {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

}  // namespace

double erbBandwidth(double f) { return 24.7 * (4.37 * f / 1000.0 + 1.0); }

double erbNumber(double f) { return 21.4 * portableLog10(4.37 * f / 1000.0 + 1.0); }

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
    const auto count = static_cast<std::int64_t>(std::floor(span + 1e-9)) + 1;
    for (std::int64_t k = 0; k < count; ++k) {
        frequencies.push_back(k == 0 ? low
                                     : frequencyOfErbNumber(first + static_cast<double>(k) /
                                                                        bandsPerErb));
    }
    return frequencies;
}

GammatoneCoefficients gammatoneCoefficients(double fc, double fs) {
    const double b = 1.019 * erbBandwidth(fc);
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

void GammatoneFilter::filter(const float* in, double* out, std::int64_t n) {
    const double pr = c_.poleRe;
    const double pi_ = c_.poleIm;
    const double g = c_.gain;
    double r0 = re_[0], r1 = re_[1], r2 = re_[2], r3 = re_[3];
    double i0 = im_[0], i1 = im_[1], i2 = im_[2], i3 = im_[3];
    for (std::int64_t t = 0; t < n; ++t) {
        // Stage s: w <- g u + p w, with u the previous stage's new output
        // (the input sample, real, for the first stage).
        const double x = static_cast<double>(in[t]);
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
        out[t] = 2.0 * r3;
    }
    re_[0] = r0; re_[1] = r1; re_[2] = r2; re_[3] = r3;
    im_[0] = i0; im_[1] = i1; im_[2] = i2; im_[3] = i3;
}

LowPassCoefficients butterworthLowPass(double cutoff, double fs) {
    double s = 0.0;
    double c = 0.0;
    portableSinCos(pi * cutoff / fs, s, c);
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
        const double x = values[t] > 0.0 ? values[t] : 0.0;
        const double y = ((c_.b0 * x + c_.b1 * x1) + c_.b2 * x2) - (c_.a1 * y1 + c_.a2 * y2);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        values[t] = y;
    }
    x1_ = x1; x2_ = x2; y1_ = y1; y2_ = y2;
}

}  // namespace vannorel
