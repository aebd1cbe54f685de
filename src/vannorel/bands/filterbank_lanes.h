// The gammatone filters of several channels in the lanes of one vector of
// doubles, written once over a vector type V and compiled by each lane file
// for its own instruction set (filterbank_lanes_avx2.cpp, _avx512.cpp). Each
// lane runs GammatoneFilter::filter's operations in its order, a multiply
// and an add or subtract per term, nothing fused: every lane gives its
// filter's bits.
//
// V provides: type T, width, add, sub, mul, set1, load (width doubles).
#pragma once

#include "vannorel/bands/filterbank.h"

namespace vannorel {
namespace {

template <class V>
struct LaneFilters {
    using T = typename V::T;
    T g, pr, pi;
    T r0, r1, r2, r3, i0, i1, i2, i3;
    T two;

    // One sample of every lane's filter (x: the lanes' input samples);
    // returns the lanes' band values.
    T step(T x) {
        advance(x);
        return V::mul(two, r3);
    }

    // The same, also setting im to the lanes' imaginary parts (twice the
    // last stage's).
    T stepAnalytic(T x, T& im) {
        advance(x);
        im = V::mul(two, i3);
        return V::mul(two, r3);
    }

    // The same, also setting env to the lanes' Hilbert envelopes: the
    // magnitude of the band value and imaginary part, less its running mean
    // (AnalyticEnvelope::apply's operations in its order).
    T stepEnvelope(T x, T step, T& mean, T& env) {
        T im;
        const T re = stepAnalytic(x, im);
        const T magnitude = V::sqrt(V::add(V::mul(re, re), V::mul(im, im)));
        mean = V::add(mean, V::mul(step, V::sub(magnitude, mean)));
        env = V::sub(magnitude, mean);
        return re;
    }

    // The four stages of every lane over one sample.
    void advance(T x) {
        const T nr0 = V::add(V::mul(g, x), V::sub(V::mul(pr, r0), V::mul(pi, i0)));
        const T ni0 = V::add(V::mul(pr, i0), V::mul(pi, r0));
        const T nr1 = stageRe(nr0, r1, i1);
        const T ni1 = stageIm(ni0, r1, i1);
        const T nr2 = stageRe(nr1, r2, i2);
        const T ni2 = stageIm(ni1, r2, i2);
        const T nr3 = stageRe(nr2, r3, i3);
        const T ni3 = stageIm(ni2, r3, i3);
        r0 = nr0; i0 = ni0;
        r1 = nr1; i1 = ni1;
        r2 = nr2; i2 = ni2;
        r3 = nr3; i3 = ni3;
    }

    // g u + (pr r - pi i) and g u + (pr i + pi r).
    T stageRe(T u, T r, T i) const {
        return V::add(V::mul(g, u), V::sub(V::mul(pr, r), V::mul(pi, i)));
    }
    T stageIm(T u, T r, T i) const {
        return V::add(V::mul(g, u), V::add(V::mul(pr, i), V::mul(pi, r)));
    }

    // The coefficients and stages of V::width filters into the lanes.
    void load(GammatoneFilter* const* f) {
        double lanes[11][V::width];
        for (int k = 0; k < V::width; ++k) {
            const GammatoneCoefficients& c = f[k]->coefficients();
            const GammatoneFilter::Stages& s = f[k]->stages();
            lanes[0][k] = c.gain;
            lanes[1][k] = c.poleRe;
            lanes[2][k] = c.poleIm;
            for (int j = 0; j < 4; ++j) {
                lanes[3 + j][k] = s.re[j];
                lanes[7 + j][k] = s.im[j];
            }
        }
        T* const targets[11] = {&g, &pr, &pi, &r0, &r1, &r2, &r3, &i0, &i1, &i2, &i3};
        for (int j = 0; j < 11; ++j) *targets[j] = V::load(lanes[j]);
        two = V::set1(2.0);
    }

    // The lanes' stages back into the filters.
    void store(GammatoneFilter* const* f) const {
        double lanes[8][V::width];
        const T sources[8] = {r0, r1, r2, r3, i0, i1, i2, i3};
        for (int j = 0; j < 8; ++j) V::store(lanes[j], sources[j]);
        for (int k = 0; k < V::width; ++k) {
            GammatoneFilter::Stages& s = f[k]->stages();
            for (int j = 0; j < 4; ++j) {
                s.re[j] = lanes[j][k];
                s.im[j] = lanes[4 + j][k];
            }
        }
    }

    // The samples from t to n one at a time: the lanes gathered and spread.
    void filterTail(const float* const* in, double* const* out, std::int64_t t, std::int64_t n) {
        for (; t < n; ++t) {
            double x[V::width];
            for (int k = 0; k < V::width; ++k) x[k] = static_cast<double>(in[k][t]);
            double y[V::width];
            V::store(y, step(V::load(x)));
            for (int k = 0; k < V::width; ++k) out[k][t] = y[k];
        }
    }

    // The same with the imaginary parts into im.
    void filterTailAnalytic(const float* const* in, double* const* out, double* const* im,
                            std::int64_t t, std::int64_t n) {
        for (; t < n; ++t) {
            double x[V::width];
            for (int k = 0; k < V::width; ++k) x[k] = static_cast<double>(in[k][t]);
            T imaginary;
            double y[V::width];
            double z[V::width];
            V::store(y, stepAnalytic(V::load(x), imaginary));
            V::store(z, imaginary);
            for (int k = 0; k < V::width; ++k) {
                out[k][t] = y[k];
                im[k][t] = z[k];
            }
        }
    }
};

// The filters over n samples, four samples of each lane at a time: Io turns
// them from one row per filter into one vector per sample (Io::load, into
// Io::Rows holding x[4]) and the outputs back (Io::store), the rest one at
// a time. The same loops for every instruction set.
template <class V, class Io>
void filterLanesOf(GammatoneFilter* const* filters, const float* const* in, double* const* out,
                   std::int64_t n) {
    LaneFilters<V> l;
    l.load(filters);
    std::int64_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const typename Io::Rows x = Io::load(in, t);
        const typename V::T y0 = l.step(x.x[0]);
        const typename V::T y1 = l.step(x.x[1]);
        const typename V::T y2 = l.step(x.x[2]);
        const typename V::T y3 = l.step(x.x[3]);
        Io::store(y0, y1, y2, y3, out, t);
    }
    l.filterTail(in, out, t, n);
    l.store(filters);
}

// The same with the imaginary parts into im.
template <class V, class Io>
void filterLanesAnalyticOf(GammatoneFilter* const* filters, const float* const* in,
                           double* const* out, double* const* im, std::int64_t n) {
    LaneFilters<V> l;
    l.load(filters);
    std::int64_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const typename Io::Rows x = Io::load(in, t);
        typename V::T z0, z1, z2, z3;
        const typename V::T y0 = l.stepAnalytic(x.x[0], z0);
        const typename V::T y1 = l.stepAnalytic(x.x[1], z1);
        const typename V::T y2 = l.stepAnalytic(x.x[2], z2);
        const typename V::T y3 = l.stepAnalytic(x.x[3], z3);
        Io::store(y0, y1, y2, y3, out, t);
        Io::store(z0, z1, z2, z3, im, t);
    }
    l.filterTailAnalytic(in, out, im, t, n);
    l.store(filters);
}

// The same with the Hilbert envelopes into env, the running means of
// lanes carried in e.
template <class V, class Io>
void filterLanesEnvelopeOf(GammatoneFilter* const* filters, LaneEnvelopes& e,
                           const float* const* in, double* const* out, double* const* env,
                           std::int64_t n) {
    using T = typename V::T;
    LaneFilters<V> l;
    l.load(filters);
    const T step = V::load(e.step);
    T mean = V::load(e.mean);
    std::int64_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const typename Io::Rows x = Io::load(in, t);
        T z0, z1, z2, z3;
        const T y0 = l.stepEnvelope(x.x[0], step, mean, z0);
        const T y1 = l.stepEnvelope(x.x[1], step, mean, z1);
        const T y2 = l.stepEnvelope(x.x[2], step, mean, z2);
        const T y3 = l.stepEnvelope(x.x[3], step, mean, z3);
        Io::store(y0, y1, y2, y3, out, t);
        Io::store(z0, z1, z2, z3, env, t);
    }
    for (; t < n; ++t) {
        double x[V::width];
        for (int k = 0; k < V::width; ++k) x[k] = static_cast<double>(in[k][t]);
        T z;
        double y[V::width];
        double w[V::width];
        V::store(y, l.stepEnvelope(V::load(x), step, mean, z));
        V::store(w, z);
        for (int k = 0; k < V::width; ++k) {
            out[k][t] = y[k];
            env[k][t] = w[k];
        }
    }
    V::store(e.mean, mean);
    l.store(filters);
}

// The kernel of a lane file: V's loops with the file's turning Io. Each
// file names it within its own switch, so that the loops are compiled there.
template <class V, class Io>
constexpr GammatoneLaneKernel laneKernelOf() {
    return GammatoneLaneKernel{V::width, filterLanesOf<V, Io>, filterLanesAnalyticOf<V, Io>,
                               filterLanesEnvelopeOf<V, Io>};
}

}  // namespace
}  // namespace vannorel
