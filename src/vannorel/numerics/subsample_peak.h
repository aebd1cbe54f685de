// The peak of a band's normalised correlation between whole lags, from the
// ratios at the whole-lag peak and at its two neighbours.
//
// Fine structure: the correlation of a band signal is, near its peak, a
// cosine at the band's centre frequency under a slowly varying envelope,
//     r(k) = A G(k - d) cos(w (k - d)),   w = 2 pi cf / fs,  G(0) = 1.
// The cosine through the three points r(-1), r(0), r(1) has
//     tan(w d) = (r(1) - r(-1)) / (2 sin(w) r(0)),   A = sqrt(r(0)^2 + q^2),
// with q = (r(1) - r(-1)) / (2 sin w): exact where G is flat (a pure delay of
// a tone at cf). With G(x) = 1 - beta x^2 + ..., the error of d is about
// 2 beta d / w^2 = d (sigma / cf)^2, sigma the band's rms bandwidth; for the
// fourth-order gammatone sigma^2 = b^2 / 5 with b = 1.019 ERB(cf), which
// makes at most 3.6 % of d (at 80 Hz; 1 % from 1 kHz up), so under 0.02
// samples for |d| <= 1/2.
//
// Envelope (and broadband): the parabola through the three points, exact
// where the correlation is quadratic near its peak.
//
// Either way the offset is clamped to -1/2..1/2 (the whole-lag peak is the
// largest of the three, so the true peak lies within half a lag of it
// wherever the model holds). Where the three points cannot be fitted (a
// neighbour outside the lag range or not finite, a peak ratio that is not
// positive, no curvature) the offset is 0 and the value the peak ratio.
// Only the basic operations and portable_math are used: the same bits on
// every target.
#pragma once

#include <cstdint>

namespace vannorel {

struct RefinedPeak {
    double offset;  // lags from the whole-lag peak, -0.5..0.5
    double value;   // the correlation at the refined peak
};

// The cosine fit at one centre frequency.
struct CosineFit {
    double omega;        // 2 pi cf / fs, radians per sample
    double twoSinOmega;  // 2 sin(omega)
};

// For 0 < cf < fs / 2.
CosineFit cosineFitAt(double cf, double fs);

RefinedPeak cosinePeak(const CosineFit& fit, float below, float at, float above);
// offsets[i] = cosinePeak(fit, below[i], at[i], above[i]).offset for
// 0 <= i < n, bit for bit, with the arc tangents several at a time
// (portableAtans).
void cosinePeakOffsets(const CosineFit& fit, const float* below, const float* at,
                       const float* above, double* offsets, std::int64_t n);
// cosinePeak's value alone, bit for bit, without the arc tangent of its offset.
double cosinePeakValue(const CosineFit& fit, float below, float at, float above);
RefinedPeak parabolaPeak(float below, float at, float above);

// The ITD in ms of lag index lag (lag range D) plus offset lags, at fs Hz:
// ((lag - D) + offset) / fs * 1000 in double, rounded to single.
float refinedItd(std::int64_t lag, std::int64_t D, double offset, std::int32_t fs);

}  // namespace vannorel
