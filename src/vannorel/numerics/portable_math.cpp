#include "vannorel/numerics/portable_math.h"

#include <cmath>

namespace vannorel {

namespace {

// ln 2 split so that k * ln2High is exact for |k| < 2^11.
constexpr double ln2High = 6.93147180369123816490e-01;
constexpr double ln2Low = 1.90821492927058770002e-10;
constexpr double ln10 = 2.302585092994045684017991454684364208;
constexpr double sqrtHalf = 0.707106781186547524400844362104849039;

}  // namespace

double portableExp(double x) {
    // x = k ln2 + r with |r| <= ln2 / 2, e^r by its Taylor series.
    const double k = std::floor(x / 0.693147180559945309417 + 0.5);
    const double r = (x - k * ln2High) - k * ln2Low;
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n <= 18; ++n) {
        term = term * r / n;
        sum = sum + term;
    }
    return std::ldexp(sum, static_cast<int>(k));
}

double portableExpm1(double x) {
    if (!(std::fabs(x) < 1.0)) return portableExp(x) - 1.0;  // e^x - 1 >= 0.63 in size
    // x (1 + x/2 (1 + x/3 (1 + ...))): every term relative to x, no cancellation
    // for |x| < 1; 20 terms leave less than 2^-65 of the sum out.
    double sum = 1.0;
    for (int n = 21; n >= 2; --n) sum = 1.0 + x / n * sum;
    return x * sum;
}

double portableLog(double x) {
    // x = m 2^e with m in [sqrt(1/2), sqrt(2)); log m = 2 atanh(s), s = (m-1)/(m+1).
    int e = 0;
    double m = std::frexp(x, &e);
    if (m < sqrtHalf) {
        m = m * 2.0;
        e = e - 1;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double power = s;
    double sum = s;
    for (int n = 3; n <= 41; n += 2) {
        power = power * s2;
        sum = sum + power / n;
    }
    const double k = static_cast<double>(e);
    return (k * ln2High + (2.0 * sum + k * ln2Low));
}

double portableLog10(double x) { return portableLog(x) / ln10; }

double portablePow10(double x) { return portableExp(x * ln10); }

void portableSinCos(double x, double& sine, double& cosine) {
    // The series at x / 8, then three double-angle steps.
    const double y = x / 8.0;
    const double y2 = y * y;
    double s = y;
    double c = 1.0;
    double sTerm = y;
    double cTerm = 1.0;
    for (int n = 1; n <= 12; ++n) {
        sTerm = -sTerm * y2 / ((2 * n) * (2 * n + 1));
        cTerm = -cTerm * y2 / ((2 * n - 1) * (2 * n));
        s = s + sTerm;
        c = c + cTerm;
    }
    for (int i = 0; i < 3; ++i) {
        const double s2 = 2.0 * s * c;
        const double c2 = (c - s) * (c + s);
        s = s2;
        c = c2;
    }
    sine = s;
    cosine = c;
}

double portableAtan(double x) {
    if (!(x == x)) return x;
    const double halfPi = 1.570796326794896619231321691639751442;
    const bool negative = x < 0.0;
    double t = negative ? -x : x;
    const bool inverted = t > 1.0;
    if (inverted) t = 1.0 / t;  // atan(t) = pi/2 - atan(1/t); 1/inf is 0
    // Two halvings, atan(t) = 2 atan(t / (1 + sqrt(1 + t^2))), leave |t| <= tan(pi/16)/2.
    for (int i = 0; i < 2; ++i) t = t / (1.0 + std::sqrt(1.0 + t * t));
    const double t2 = t * t;
    double power = t;
    double sum = t;
    for (int n = 3; n <= 25; n += 2) {
        power = -power * t2;
        sum = sum + power / n;
    }
    double angle = 4.0 * sum;
    if (inverted) angle = halfPi - angle;
    return negative ? -angle : angle;
}

void portableAtans(const double* x, double* out, std::int64_t n) {
    using Kernel = void (*)(const double*, double*, std::int64_t);
    static const Kernel lanes = avx512AtanLanes() ? portableAtansAvx512
                                : avx2AtanLanes() ? portableAtansAvx2
                                                  : nullptr;
    if (lanes != nullptr) {
        lanes(x, out, n);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) out[i] = portableAtan(x[i]);
}

}  // namespace vannorel
