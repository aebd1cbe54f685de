// Elementary functions from the four basic operations only, so that they give
// the same bits on every target (the C library's exp, log and sin differ in
// the last bit between platforms). Accurate to a few units in the last place
// of a double; meant for filter design and frequency scales, not for inner
// loops, apart from the arc tangents in lanes below.
#pragma once

#include <cstdint>

namespace vannorel {

// e^x for |x| < 700.
double portableExp(double x);
// e^x - 1 for |x| < 700, without the cancellation of e^x - 1 near 0:
// within a few units in the last place relative to the result.
double portableExpm1(double x);
// Natural logarithm for finite x > 0.
double portableLog(double x);
double portableLog10(double x);
// 10^x for |x| < 300.
double portablePow10(double x);
// Sine and cosine of x for |x| <= 4 (filter angles lie in 0..pi).
void portableSinCos(double x, double& sine, double& cosine);
// The arc tangent of x, in -pi/2..pi/2, for every x (NaN gives NaN).
double portableAtan(double x);
// out[i] = portableAtan(x[i]) for 0 <= i < n, bit for bit, eight or four at
// a time in the lanes of AVX-512 or AVX2 where the processor has them (out
// may be x).
void portableAtans(const double* x, double* out, std::int64_t n);

// The lane kernels of portableAtans, each with the check whether this
// processor and build run it; a kernel is called only where its check holds.
bool avx2AtanLanes();
void portableAtansAvx2(const double* x, double* out, std::int64_t n);
bool avx512AtanLanes();
void portableAtansAvx512(const double* x, double* out, std::int64_t n);

}  // namespace vannorel
