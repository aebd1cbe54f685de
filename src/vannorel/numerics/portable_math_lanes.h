// portableAtan in the lanes of one vector of doubles, written once over a
// vector type V and compiled by each lane file for its own instruction set
// (portable_math_avx2.cpp, _avx512.cpp). Every lane runs the scalar's
// operations in its order; its branches become selections between values
// computed for every lane, so each lane gives the scalar's bits.
//
// V provides: types T and Mask, width, add, sub, mul, div, sqrt, neg (the
// sign flipped), set1, load, store, less, greater, unordered (x != x) and
// select(mask, ifTrue, ifFalse).
#pragma once

#include <cstdint>

#include "vannorel/numerics/portable_math.h"

namespace vannorel {
namespace {

template <class V>
typename V::T atanLanes(typename V::T x) {
    using T = typename V::T;
    const T zero = V::set1(0.0);
    const T one = V::set1(1.0);
    const auto negative = V::less(x, zero);
    T t = V::select(negative, V::neg(x), x);
    const auto inverted = V::greater(t, one);
    t = V::select(inverted, V::div(one, t), t);
    for (int i = 0; i < 2; ++i) t = V::div(t, V::add(one, V::sqrt(V::add(one, V::mul(t, t)))));
    const T t2 = V::mul(t, t);
    T power = t;
    T sum = t;
    for (int n = 3; n <= 25; n += 2) {
        power = V::mul(V::neg(power), t2);
        sum = V::add(sum, V::div(power, V::set1(static_cast<double>(n))));
    }
    T angle = V::mul(V::set1(4.0), sum);
    angle = V::select(inverted, V::sub(V::set1(1.570796326794896619231321691639751442), angle),
                      angle);
    angle = V::select(negative, V::neg(angle), angle);
    return V::select(V::unordered(x), x, angle);
}

// out[i] = portableAtan(x[i]) for i < n, V::width at a time, the rest alone.
template <class V>
void atanOfEach(const double* x, double* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + V::width <= n; i += V::width) V::store(out + i, atanLanes<V>(V::load(x + i)));
    for (; i < n; ++i) out[i] = portableAtan(x[i]);
}

}  // namespace
}  // namespace vannorel
