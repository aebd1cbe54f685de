// The frame loop alone, without the files and the working storage of the
// command line: nanoseconds per frame of runCueFramesWith on the
// recording-like signal (bench_signals.h), a 0.001 a1 0.002 a2 0.0005, per
// kernel set and D, with the cost per frame and per lag-frame fitted over
// the D values; processor time, not wall time. The banks and the series are allocated and touched before
// the clock starts, so page faults are not in the figures.
//
// Usage: frame_cost [N] [REPEATS] [all|fastest|portable|sse2|avx2|avx512] [D ...]
//   defaults 2000000 samples, 7 rounds, every kernel set, D = 5 44 128.
//   Each figure is the median of REPEATS rounds (the least in brackets); the
//   kernel sets take turns within each round. Exit status 1 when two sets disagree in a bit.
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_median.h"
#include "bench_signals.h"
#include "bank_arrays.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/kernel_sets.h"

using namespace vannorel;

namespace {

// The processor time of this process: a run that another process
// interrupts is not charged for the interruption.
double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Run {
    std::vector<float> banks, series;
};

double runOnce(const LagKernels& kernels, const CueParams& params, const BenchSignal& signal,
               Run& run) {
    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    const std::int64_t M = N - 2 * D;
    run.banks.assign(static_cast<std::size_t>(8 * K), 0.0f);
    run.series.assign(static_cast<std::size_t>(4 * M), 0.0f);
    auto series = [&](int i) { return run.series.data() + i * M; };
    CueFrameState state = banksOver(D, run.banks.data());
    CueSeries out{series(0), series(1), series(2), series(3), M};
    const StereoSignal input{const_cast<float*>(signal.left.data()),
                             const_cast<float*>(signal.right.data()), N};
    const double start = cpuSeconds();
    startCueFrames(state);
    runCueFramesWith(kernels, params, input, state, out);
    return (cpuSeconds() - start) * 1e9 / static_cast<double>(M);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t N = argc > 1 ? std::atoll(argv[1]) : 2000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    const char* only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? argv[3] : nullptr;
    std::vector<std::int32_t> ds;
    for (int i = 4; i < argc; ++i) ds.push_back(std::atoi(argv[i]));
    if (ds.empty()) ds = {5, 44, 128};
    if (N < 1000 || repeats < 1) {
        std::fputs("usage: frame_cost [N >= 1000] [REPEATS >= 1] "
                   "[all|fastest|portable|sse2|avx2|avx512] [D ...]\n", stderr);
        return 2;
    }
    std::vector<const LagKernels*> sets;
    if (only != nullptr) {
        // By the names the program's kernel driver takes, fastest among them.
        if (const LagKernels* k = lagKernelsNamed(only)) sets.push_back(k);
    } else {
        for (const LagKernels* k :
             {avx512LagKernels(), avx2LagKernels(), sse2LagKernels(), &portableLagKernels()}) {
            if (k != nullptr) sets.push_back(k);
        }
    }
    if (sets.empty()) {
        std::fprintf(stderr, "frame_cost: no kernel set '%s' on this processor\n", only);
        return 2;
    }
    const BenchSignal signal = recordingLike(N, 1);
    std::printf("ns per frame, %lld samples, recording-like, a 0.001 a1 0.002 a2 0.0005, "
                "median of %d rounds\n",
                static_cast<long long>(N), repeats);
    bool same = true;
    std::vector<std::vector<double>> perFrame(sets.size());
    for (const std::int32_t D : ds) {
        CueParams params;
        params.fs = 44100;
        params.maxild = 20.0f;
        params.maxitds = D;
        params.a = 0.001f;
        params.a1 = 0.002f;
        params.a2 = 0.0005f;
        std::vector<std::vector<double>> times(sets.size());
        std::vector<Run> runs(sets.size());
        for (int r = 0; r < repeats; ++r) {
            for (std::size_t i = 0; i < sets.size(); ++i) {
                const std::size_t s = (i + static_cast<std::size_t>(r)) % sets.size();
                times[s].push_back(runOnce(*sets[s], params, signal, runs[s]));
            }
        }
        std::printf("D %-4d", D);
        for (std::size_t s = 0; s < sets.size(); ++s) {
            perFrame[s].push_back(median(times[s]));
            std::printf(" | %s %7.2f (least %.2f)", sets[s]->name, perFrame[s].back(),
                        *std::min_element(times[s].begin(), times[s].end()));
            same = same && runs[s].series == runs[0].series && runs[s].banks == runs[0].banks;
        }
        std::printf("%s\n", same ? "" : " DIFFERENT");
        std::fflush(stdout);
    }
    // Least squares of ns per frame against K = 2D + 1.
    if (ds.size() >= 2) {
        for (std::size_t s = 0; s < sets.size(); ++s) {
            double sk = 0, st = 0, skk = 0, skt = 0;
            const double n = static_cast<double>(ds.size());
            for (std::size_t i = 0; i < ds.size(); ++i) {
                const double k = 2.0 * ds[i] + 1.0;
                sk += k;
                st += perFrame[s][i];
                skk += k * k;
                skt += k * perFrame[s][i];
            }
            const double slope = (n * skt - sk * st) / (n * skk - sk * sk);
            const double fixed = (st - slope * sk) / n;
            std::printf("%s: %.2f ns per frame + %.3f ns per lag-frame\n", sets[s]->name, fixed,
                        slope);
        }
    }
    return same ? 0 : 1;
}
