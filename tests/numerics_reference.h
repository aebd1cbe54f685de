// A plain reference evaluation of the cue formulas, one by one, straight
// from the rules, with the pairing written as "lag index j pairs L[t] with
// R[t + j - D]"; and the bit-for-bit comparison of two runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "numerics_support.h"

namespace numerics_check {

// Recomputes the four cues frame by frame in plain scalar code as the expected side of a
// comparison. Each frame updates the IC bank and finds its peak, then does the same for the ITD
// bank, whose search falls back to the IC bank's lag. The lag left by that second search sets itd,
// picks the level sums behind ild and power, and carries into the next frame. Where each value is
// rounded to float is part of the expected result, so regrouping a product can change its bits.
struct RefLag {
    float cross, centre, shifted;
};

struct RefBank {
    std::vector<RefLag> lag;
    float alpha;
};

inline void refUpdate(RefBank& b, const std::vector<float>& L, const std::vector<float>& R, long D, long k) {
    const long c = k + D;
    for (long j = 0; j <= 2 * D; ++j) {
        const long s = j - D;
        // The centre sample is on the left for lags <= 0, on the right above.
        const float x = (s <= 0) ? L[static_cast<std::size_t>(c)] : R[static_cast<std::size_t>(c)];
        // Both branches step back from c, so frame k reads samples k to k + D. With D = 2 and k =
        // 0, j = 0 pairs L[2] with R[0], and j = 4 pairs R[2] with L[0].
        const float y = (s <= 0) ? R[static_cast<std::size_t>(c + s)] : L[static_cast<std::size_t>(c - s)];
        RefLag& e = b.lag[static_cast<std::size_t>(j)];
        // Kept in double so that each sum below is rounded to float just once.
        const double keep = 1.0 - static_cast<double>(b.alpha);
        const float ax = b.alpha * x;
        const float axy = ax * y;
        const float xax = x * ax;
        const float ay = b.alpha * y;
        const float yay = y * ay;
        e.cross = static_cast<float>(keep * e.cross + static_cast<double>(axy));
        e.centre = static_cast<float>(keep * e.centre + static_cast<double>(xax));
        e.shifted = static_cast<float>(keep * e.shifted + static_cast<double>(yay));
    }
}

inline long refPeak(const RefBank& b, long carried, float& best) {
    best = -1.0f;
    long chosen = carried;
    for (std::size_t j = 0; j < b.lag.size(); ++j) {
        const float product = b.lag[j].shifted * b.lag[j].centre;
        // Keeps the divisor above zero when the float product underflows to 0.
        const double s = static_cast<double>(product) + 1e-20;
        const float r = static_cast<float>(static_cast<double>(b.lag[j].cross) / std::sqrt(s));
        // Strict comparison: equal ratios keep the lower lag, and NaN or -1 never wins, leaving
        // the carried lag and best at -1.
        if (r > best) {
            best = r;
            chosen = static_cast<long>(j);
        }
    }
    return chosen;
}

inline Cues reference(const CueParams& p, const std::vector<float>& L, const std::vector<float>& R) {
    const long D = p.maxitds;
    // Zero or negative when the signal has 2D samples or fewer; no frame then runs.
    const long M = static_cast<long>(L.size()) - 2 * D;
    const std::size_t K = static_cast<std::size_t>(2 * D + 1);
    RefBank ic{std::vector<RefLag>(K, RefLag{1e-40f, 1e-40f, 1e-40f}), p.a};
    RefBank itd{std::vector<RefLag>(K, RefLag{1e-40f, 1e-40f, 1e-40f}), p.a2};
    std::vector<float> lp(K, 1e-40f), rp(K, 1e-40f);
    Cues out;
    long chosen = D;
    for (long k = 0; k < M; ++k) {
        const long c = k + D;
        float value = 0.0f;
        refUpdate(ic, L, R, D, k);
        chosen = refPeak(ic, chosen, value);
        out.ic.push_back(value);
        refUpdate(itd, L, R, D, k);
        // The ITD peak's value is discarded; only its lag matters.
        chosen = refPeak(itd, chosen, value);
        const float lagSamples = static_cast<float>(static_cast<std::int32_t>(chosen - D));
        const float perSample = lagSamples / static_cast<float>(p.fs);
        out.itd.push_back(static_cast<float>(static_cast<double>(perSample) * 1000.0));

        const double keep = 1.0 - static_cast<double>(p.a1);
        for (long j = 0; j <= 2 * D; ++j) {
            const long s = j - D;
            const float l = L[static_cast<std::size_t>(s <= 0 ? c : c - s)];
            const float r = R[static_cast<std::size_t>(s <= 0 ? c + s : c)];
            const float ll = (p.a1 * l) * l;
            const float rr = (p.a1 * r) * r;
            auto& lpj = lp[static_cast<std::size_t>(j)];
            auto& rpj = rp[static_cast<std::size_t>(j)];
            lpj = static_cast<float>(static_cast<double>(ll) + keep * lpj);
            rpj = static_cast<float>(static_cast<double>(rr) + keep * rpj);
        }
        const auto at = static_cast<std::size_t>(chosen);
        // Two zero sums give q = 1, hence 0 dB.
        const double q = (lp[at] + 1e-40) / (rp[at] + 1e-40);
        float v = static_cast<float>(10.0 * roundedLog10(q));
        // The order matters for a negative maxild: with -3, 0 becomes -3, then 3. NaN passes both
        // tests unchanged.
        if (v > p.maxild) v = p.maxild;
        if (-p.maxild > v) v = -p.maxild;
        out.ild.push_back(v);
        out.power.push_back(lp[at] + rp[at]);
    }
    return out;
}

inline void expectSameCues(const Cues& expected, const Cues& actual) {
    ASSERT_EQ(expected.ic.size(), actual.ic.size());
    for (std::size_t k = 0; k < expected.ic.size(); ++k) {
        ASSERT_TRUE(sameValue(expected.ild[k], actual.ild[k])) << "ild at k=" << k;
        ASSERT_TRUE(sameValue(expected.itd[k], actual.itd[k])) << "itd at k=" << k;
        ASSERT_TRUE(sameValue(expected.ic[k], actual.ic[k])) << "ic at k=" << k;
        ASSERT_TRUE(sameValue(expected.power[k], actual.power[k])) << "power at k=" << k;
    }
}

}  // namespace numerics_check
