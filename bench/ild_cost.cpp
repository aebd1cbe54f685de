// The cost of one ILD (the quotient, the logarithm, the clip) on the level
// powers of the recording-like signal, with the C library's log10 (the
// program's former ILD, whose last bit depends on the platform) and with the
// program's correctly rounded one, measured in alternating rounds.
// Usage: ild_cost [rounds]   prints the median ns per ILD of each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_median.h"
#include "bench_signals.h"
#include "vannorel/analysis/kernel_sets.h"

using namespace vannorel;

namespace {

float libraryLevelDifference(float leftPower, float rightPower, float maxild) {
    const double q =
        (static_cast<double>(leftPower) + 1e-40) / (static_cast<double>(rightPower) + 1e-40);
    float v = static_cast<float>(10.0 * std::log10(q));
    if (v > maxild) v = maxild;
    if (-maxild > v) v = -maxild;
    return v;
}

template <class Ild>
double nanosecondsPerIld(const std::vector<float>& lp, const std::vector<float>& rp, Ild ild,
                         float& sink) {
    const auto start = std::chrono::steady_clock::now();
    float sum = 0.0f;
    for (std::size_t i = 0; i < lp.size(); ++i) sum += ild(lp[i], rp[i], 20.0f);
    const auto stop = std::chrono::steady_clock::now();
    sink += sum;
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(lp.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    // The smoothed powers (a1 = 0.002) of the recording-like signal at its
    // true lag, as the level stage reads them.
    const BenchSignal s = recordingLike(2000000, 3);
    std::vector<float> lp(s.left.size()), rp(s.left.size());
    float l = 0.0f, r = 0.0f;
    for (std::size_t i = 0; i < s.left.size(); ++i) {
        l = smoothedPower(0.998, l, 0.002f, s.left[i]);
        r = smoothedPower(0.998, r, 0.002f, s.right[i]);
        lp[i] = l;
        rp[i] = r;
    }
    std::vector<double> library, rounded;
    float sink = 0.0f;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < lp.size(); ++i) {
        differ += libraryLevelDifference(lp[i], rp[i], 20.0f) != clippedLevelDifference(lp[i], rp[i], 20.0f);
    }
    for (int k = 0; k < rounds; ++k) {
        library.push_back(nanosecondsPerIld(lp, rp, libraryLevelDifference, sink));
        rounded.push_back(nanosecondsPerIld(lp, rp, clippedLevelDifference, sink));
    }
    std::printf("ILD on %zu level powers of the recording-like signal, median of %d alternating rounds\n",
                lp.size(), rounds);
    std::printf("  library log10:           %.2f ns per ILD\n", median(library));
    std::printf("  correctly rounded log10: %.2f ns per ILD\n", median(rounded));
    std::printf("  ILDs that differ: %zu (checksum %g)\n", differ, static_cast<double>(sink));
    return 0;
}
