// Times the stream against the whole-file frame loop (runCueFramesWith), per
// kernel set: blocks of 4096 and 65536 samples and the whole signal in one
// block. The variants run in turn, REPEATS rounds, and each
// time is the median of its rounds; every stream's values are checked
// against the whole-file run's, bit for bit. All variants write their values
// into arrays of the signal's length, so that they move the same memory.
// The variants take turns: each round starts with the next one.
//
// Usage: stream_benchmark [N] [REPEATS] [KERNELS]   (defaults 1000000, 5, all sets)
// Signal: uniform noise, right = left delayed by 7 samples; fs 44100, maxild 20.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_median.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/kernel_sets.h"
#include "bank_arrays.h"

using namespace vannorel;

namespace {

// Generates one noise signal and runs the cue analysis on it in two ways, as a single frame loop
// over the whole signal and as a stream fed block by block, for each chosen kernel set, row of
// constants and lag limit. Cues holds the values of one run; runWholeFile and runStream fill such
// an object and return the elapsed seconds. main fills a whole-file result before the timed
// rounds, compares streamed results with it and prints one row of medians per setting. A
// difference in any row turns the exit status to 1.
struct Cues {
    std::vector<float> series[4];
    // The zero fill writes to the arrays before the caller's clock starts. M must not be negative,
    // as the cast would turn it into a huge length.
    explicit Cues(std::int64_t M) {
        for (auto& s : series) s.assign(static_cast<std::size_t>(M), 0.0f);
    }
    // Points at value i of each series, so that a block's values land right behind those of
    // earlier blocks. The count M is left at 0 here; runWholeFile sets it afterwards.
    CueSeries at(std::int64_t i) {
        const auto k = static_cast<std::size_t>(i);
        return CueSeries{series[0].data() + k, series[1].data() + k, series[2].data() + k,
                         series[3].data() + k, 0};
    }
    // Compares bytes, not float values: a NaN equals a NaN with the same bits, while 0.0 and -0.0
    // differ.
    bool operator==(const Cues& other) const {
        for (int s = 0; s < 4; ++s) {
            if (series[s].size() != other.series[s].size() ||
                std::memcmp(series[s].data(), other.series[s].data(),
                            series[s].size() * sizeof(float)) != 0) {
                return false;
            }
        }
        return true;
    }
};

// The steady clock never runs backwards, so a change of the system time during a run cannot
// distort the result.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double runWholeFile(const LagKernels& kernels, const CueParams& params, std::vector<float>& left,
                    std::vector<float>& right, Cues& cues) {
    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(left.size());
    // Room for 8 * K floats, 88 for D = 5. It is allocated before the clock starts, so the time
    // covers startCueFrames and the frame loop alone.
    std::vector<float> banks(static_cast<std::size_t>(8 * K));
    CueFrameState state = banksOver(D, banks.data());
    CueSeries series = cues.at(0);
    series.M = N - 2 * D;
    const auto start = std::chrono::steady_clock::now();
    startCueFrames(state);
    runCueFramesWith(kernels, params, StereoSignal{left.data(), right.data(), N}, state, series);
    return secondsSince(start);
}

double runStream(const LagKernels& kernels, const CueParams& params, const std::vector<float>& left,
                 const std::vector<float>& right, std::int64_t block, Cues& cues) {
    const auto N = static_cast<std::int64_t>(left.size());
    // Here the clock also covers building the stream and finish(), not just the pushes.
    const auto start = std::chrono::steady_clock::now();
    CueStream stream(params, kernels);
    std::int64_t handed = 0;
    for (std::int64_t at = 0; at < N; at += block) {
        // The last block may be short: 1000000 samples in blocks of 4096 make 244 full blocks and
        // one of 576.
        const std::int64_t n = std::min(block, N - at);
        // The write position is the count of values received, not of samples pushed: N samples
        // yield N - 2 * D values, so handed falls behind at.
        handed += stream.push(left.data() + at, right.data() + at, n, cues.at(handed));
    }
    stream.finish();
    return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t N = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    // The largest D below is 128, so N = 300 still leaves M = 300 - 256 = 44 frames.
    if (N < 300 || repeats < 1) {
        std::fputs(
            "usage: stream_benchmark [N >= 300] [REPEATS >= 1] [portable|sse2|avx2|avx512]\n",
            stderr);
        return 2;
    }
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> left(static_cast<std::size_t>(N));
    std::vector<float> right(static_cast<std::size_t>(N));
    for (float& x : left) x = noise(random);
    for (std::int64_t i = 0; i < N; ++i) {
        right[static_cast<std::size_t>(i)] =
            i >= 7 ? left[static_cast<std::size_t>(i - 7)] : noise(random);
    }

    std::vector<const LagKernels*> sets;
    for (const LagKernels* k :
         {&portableLagKernels(), sse2LagKernels(), avx2LagKernels(), avx512LagKernels()}) {
        // A null pointer stands for a set that cannot be used here; a third argument keeps just
        // the set of that name.
        if (k != nullptr && (argc <= 3 || std::strcmp(argv[3], k->name) == 0)) sets.push_back(k);
    }
    const std::int64_t blocks[3] = {4096, 65536, N};
    const float constants[2][3] = {{0.001f, 0.002f, 0.0005f}, {0.001f, 0.001f, 0.001f}};

    std::printf("N = %lld samples per channel, right = left delayed by 7; median of %d rounds\n",
                static_cast<long long>(N), repeats);
    std::printf("%-9s %-4s %-20s %10s %19s %19s %19s %s\n", "kernels", "D", "a a1 a2", "whole s",
                "stream 4096 s", "stream 65536 s", "stream whole s", "bits");
    bool allSame = true;
    for (const LagKernels* kernels : sets) {
        for (const auto& c : constants) {
            for (const std::int32_t D : {5, 44, 128}) {
                CueParams params;
                params.fs = 44100;
                params.maxild = 20.0f;
                params.maxitds = D;
                params.a = c[0];
                params.a1 = c[1];
                params.a2 = c[2];
                const std::int64_t M = N - 2 * D;
                Cues whole(M);
                std::vector<double> times[4];
                bool same = true;
                // Each round starts with the next variant, so that none is
                // always first.
                runWholeFile(*kernels, params, left, right, whole);
                for (int r = 0; r < repeats; ++r) {
                    for (int i = 0; i < 4; ++i) {
                        // Variant 0 is the whole-file loop, 1 to 3 are streams with blocks[v - 1].
                        // Round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0.
                        const int v = (r + i) % 4;
                        if (v == 0) {
                            times[0].push_back(runWholeFile(*kernels, params, left, right, whole));
                            continue;
                        }
                        // A fresh zeroed object for each stream run, so that values left by an
                        // earlier run cannot pass the comparison.
                        Cues streamed(M);
                        times[v].push_back(
                            runStream(*kernels, params, left, right, blocks[v - 1], streamed));
                        same = same && streamed == whole;
                    }
                }
                allSame = allSame && same;
                const double base = median(times[0]);
                char label[64];
                std::snprintf(label, sizeof label, "%g %g %g", static_cast<double>(c[0]),
                              static_cast<double>(c[1]), static_cast<double>(c[2]));
                std::printf("%-9s %-4d %-20s %10.3f", kernels->name, D, label, base);
                for (int b = 1; b <= 3; ++b) {
                    const double t = median(times[b]);
                    // The percentage is the extra time over the whole-file median: 1.1 s against
                    // 1.0 s prints +10.0%.
                    std::printf(" %10.3f (%+5.1f%%)", t, (t / base - 1.0) * 100.0);
                }
                std::printf(" %s\n", same ? "identical" : "DIFFERENT");
                std::fflush(stdout);
            }
        }
    }
    return allSame ? 0 : 1;
}
