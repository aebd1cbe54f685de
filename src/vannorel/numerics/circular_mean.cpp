/*
 * Turns each value into an angle, adds up weighted cosines and sines in one pass, and converts the
 * direction and relative length of that sum back into the unit of the values. The direction comes
 * from portableAtan2, which extends a one-argument arc tangent to all four quadrants.
 */
#include "vannorel/numerics/circular_mean.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "vannorel/numerics/portable_math.h"

namespace vannorel {

namespace {

const double pi = 3.141592653589793238462643383279502884;
const double twoPi = 6.283185307179586476925286766559005768;

}  // namespace

double portableAtan2(double y, double x) {
    if (x > 0.0) return portableAtan(y / x);
    // The quotient loses the separate signs, so half a turn is added or taken off: (-1, -1) gives
    // pi/4 - pi = -3 pi/4.
    if (x < 0.0) return y < 0.0 ? portableAtan(y / x) - pi : portableAtan(y / x) + pi;
    if (y > 0.0) return 0.5 * pi;
    if (y < 0.0) return -0.5 * pi;
    return 0.0;
}

CircularMean circularMean(const double* values, const double* weights, std::size_t n,
                          double period) {
    if (!(std::isfinite(period) && period > 0.0))
        throw std::invalid_argument("the period of a circular mean must be finite and positive");
    double sumCos = 0.0, sumSin = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights ? weights[i] : 1.0;
        if (!(std::isfinite(w) && w >= 0.0))
            throw std::invalid_argument("the weights of a circular mean must be finite and >= 0");
        if (!std::isfinite(values[i]) || w == 0.0) continue;
        double turns = values[i] / period;
        // For a period of 360, the value 350 is 0.972 turns and becomes -0.028.
        turns -= std::floor(turns + 0.5);  // within half a period: |angle| <= pi
        double sine, cosine;
        portableSinCos(twoPi * turns, sine, cosine);
        sumCos += w * cosine;
        sumSin += w * sine;
        total += w;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(total > 0.0)) return {nan, nan, nan};
    // Rounding can lift the ratio just above 1, whose positive logarithm would make the spread
    // NaN.
    const double length = std::fmin(1.0, std::sqrt(sumCos * sumCos + sumSin * sumSin) / total);
    double centre = portableAtan2(sumSin, sumCos) / twoPi * period;
    if (centre <= -0.5 * period) centre += period;  // -pi by rounding: the same as +pi
    const double spread = length > 0.0
                              ? std::sqrt(-2.0 * portableLog(length)) / twoPi * period
                              : std::numeric_limits<double>::infinity();
    return {centre, length, spread};
}

}  // namespace vannorel
