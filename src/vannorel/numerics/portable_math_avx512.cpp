// The arc tangents of eight doubles at a time in AVX-512 (see
// portable_math_lanes.h). This file alone is compiled for AVX-512, and runs
// only where the processor reports AVX-512F; x86-64 only.
#include <cstdint>

#include "vannorel/numerics/portable_math.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#include "vannorel/numerics/avx512_code_begin.h"

#include "vannorel/numerics/double_lanes_avx512.h"
#include "vannorel/numerics/portable_math_lanes.h"

namespace vannorel {
namespace {

void atansAvx512(const double* x, double* out, std::int64_t n) {
    atanOfEach<Avx512Doubles>(x, out, n);
}

}  // namespace
}  // namespace vannorel

#include "vannorel/numerics/avx512_code_end.h"

namespace vannorel {

bool avx512AtanLanes() { return processorHasAvx512f(); }
void portableAtansAvx512(const double* x, double* out, std::int64_t n) { atansAvx512(x, out, n); }

}  // namespace vannorel

#else

namespace vannorel {

bool avx512AtanLanes() { return false; }
void portableAtansAvx512(const double*, double*, std::int64_t) {}

}  // namespace vannorel

#endif
