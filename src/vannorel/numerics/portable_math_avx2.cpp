// The arc tangents of four doubles at a time in AVX2 (see
// portable_math_lanes.h). This file alone is compiled for AVX2, and runs
// only where the processor reports AVX2; x86-64 only.
#include <cstdint>

#include "vannorel/numerics/portable_math.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#include "vannorel/numerics/avx2_code_begin.h"

#include "vannorel/numerics/double_lanes_avx2.h"
#include "vannorel/numerics/portable_math_lanes.h"

namespace vannorel {
namespace {

void atansAvx2(const double* x, double* out, std::int64_t n) {
    atanOfEach<Avx2Doubles>(x, out, n);
}

}  // namespace
}  // namespace vannorel

#include "vannorel/numerics/avx2_code_end.h"

namespace vannorel {

bool avx2AtanLanes() { return processorHasAvx2(); }
void portableAtansAvx2(const double* x, double* out, std::int64_t n) { atansAvx2(x, out, n); }

}  // namespace vannorel

#else

namespace vannorel {

bool avx2AtanLanes() { return false; }
void portableAtansAvx2(const double*, double*, std::int64_t) {}

}  // namespace vannorel

#endif
