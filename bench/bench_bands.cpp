// Benchmark of the per-band analysis: 31 bands from 80 Hz to 8 kHz, a
// largest lag of 44 samples (1 ms at 44.1 kHz), a 10 ms hop.
//
//   bench_bands speed SECONDS REPEATS JOBS...   wall time per thread count,
//       the counts taking turns in each of REPEATS rounds; prints medians.
//       Every band's cue from its fine structure (the work of the Python
//       package's cues="integer", which reads the whole-lag cues of it)
//   bench_bands speed-auto SECONDS REPEATS JOBS...   the same with the
//       package's default cues ("auto": the fine structure below 1500 Hz,
//       with the Hilbert envelope beside it where the period is shorter
//       than twice the head's 0.9 ms, the envelope alone from 1500 Hz up)
//   bench_bands parts SECONDS                    one thread: the filterbank
//       alone, then the cue analysis alone on the band signals
//   bench_bands filters SECONDS                  the filters alone, on blocks in
//       the caches: one at a time, and side by side in 4 and 8 lanes, the
//       band signal alone and analytic
//   bench_bands floor SECONDS [REPEATS]          one thread: the smoothing step
//       of one correlation bank alone over every lag, sample and band, the
//       floor of any analysis that keeps every sample's exact values
//   bench_bands streams SECONDS                  one thread, each band alone,
//       once with its fine structure and once with its Hilbert envelope as
//       the only source: processor time of the whole analysis of the band,
//       and of its cue stream alone on the same signals (what the frame
//       loop costs for each kind of stream and band)
//   bench_bands memory SECONDS JOBS              streams SECONDS of signal
//       (made block by block) and prints the peak resident size
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "band_bench_setup.h"
#include "bench_median.h"
#include "vannorel/bands/band_analysis.h"
#include "vannorel/analysis/cue_stream.h"

using namespace vannorel;
using namespace band_bench;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double runOnce(const std::vector<float>& left, const std::vector<float>& right, int jobs) {
    const auto start = std::chrono::steady_clock::now();
    BandAnalysis analysis(benchBands(), 441, jobs, benchRule());
    const auto n = static_cast<std::int64_t>(left.size());
    analysis.expectSamples(n);
    for (std::int64_t at = 0; at < n; at += block) {
        analysis.push(left.data() + at, right.data() + at, std::min(block, n - at));
    }
    if (!analysis.finish()) std::abort();
    return seconds(start);
}

int speed(std::int64_t n, int repeats, const std::vector<int>& jobs) {
    std::vector<float> left(static_cast<std::size_t>(n)), right(left.size());
    Scene().fill(left.data(), right.data(), n);
    std::vector<std::vector<double>> times(jobs.size());
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            times[j].push_back(runOnce(left, right, jobs[j]));
        }
    }
    // Speed-up and efficiency against the run on one thread where it is
    // among them, else against the first count as if it scaled perfectly
    // down to one.
    std::size_t base = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j] == 1) {
            base = j;
            break;
        }
    }
    std::printf("threads  median_s  speed-up  efficiency  (against %d thread%s%s)\n", jobs[base],
                jobs[base] == 1 ? "" : "s", jobs[base] == 1 ? "" : ", times its count");
    const double one = median(times[base]) * jobs[base];
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const double t = median(times[j]);
        std::printf("%7d  %8.2f  %8.2f  %9.0f%%\n", jobs[j], t, one / t, 100.0 * one / t / jobs[j]);
    }
    return 0;
}

// The floor of any analysis that keeps every sample's exact values at
// these settings: the smoothing step of one correlation bank alone, each
// lag's entry (1 - a) old + (a x) y in double stored as single
// (smoothedEntry), for every sample of every band, without the energies,
// the peak search, the level, the filters or anything after. The loop over
// the lags is a loop of vectors; on x86-64 also compiled for AVX-512 and
// run where the processor has it. Processor time of one thread.
void smoothCrossRun(float* cross, const float* run, std::int64_t lags, float ax, double keep) {
    for (std::int64_t j = 0; j < lags; ++j) {
        cross[j] = static_cast<float>(keep * static_cast<double>(cross[j]) +
                                      static_cast<double>(ax * run[j]));
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANNOREL_FLOOR_AVX512 1
__attribute__((target("avx512f,prefer-vector-width=512"))) void smoothCrossRunAvx512(
    float* cross, const float* run, std::int64_t lags, float ax, double keep) {
    for (std::int64_t j = 0; j < lags; ++j) {
        cross[j] = static_cast<float>(keep * static_cast<double>(cross[j]) +
                                      static_cast<double>(ax * run[j]));
    }
}
#endif


int floorOfExactMethods(std::int64_t n, int repeats) {
    std::vector<float> left(static_cast<std::size_t>(n)), right(left.size());
    Scene().fill(left.data(), right.data(), n);
    const std::vector<BandSetup> bands = benchBands();
    const std::int64_t D = bands[0].params.maxitds;
    const std::int64_t lags = 2 * D + 1;
    const float a = bands[0].params.a;
    const double keep = 1.0 - static_cast<double>(a);
    using Step = void (*)(float*, const float*, std::int64_t, float, double);
    struct Kernel {
        const char* name;
        Step step;
    };
    std::vector<Kernel> kernels{{"default vectors", smoothCrossRun}};
#ifdef VANNOREL_FLOOR_AVX512
    if (__builtin_cpu_supports("avx512f")) kernels.push_back({"AVX-512", smoothCrossRunAvx512});
#endif
    std::printf("the smoothing step of one bank alone: %zu bands x %.0f s x %lld lags, "
                "one thread, processor time, median of %d\n",
                bands.size(), static_cast<double>(n) / fs, static_cast<long long>(lags), repeats);
    for (const Kernel& k : kernels) {
        std::vector<double> times;
        float sum = 0.0f;
        for (int r = 0; r < repeats; ++r) {
            std::vector<float> cross(static_cast<std::size_t>(lags), 0.0f);
            const double start = cpuSeconds();
            for (std::size_t b = 0; b < bands.size(); ++b) {
                for (std::int64_t i = 0; i + lags <= n; ++i) {
                    const float centre = left[static_cast<std::size_t>(i + D)];
                    k.step(cross.data(), right.data() + i, lags, a * centre, keep);
                }
            }
            times.push_back(cpuSeconds() - start);
            for (float c : cross) sum += c;
        }
        const double t = median(times);
        const double lagSteps = static_cast<double>(bands.size()) * static_cast<double>(n) *
                                static_cast<double>(lags);
        std::printf("  %-16s %6.2f s  (%.3f ns per lag-sample; checksum %g)\n", k.name, t,
                    t * 1e9 / lagSteps, static_cast<double>(sum));
    }
    return 0;
}

// The band signals of both channels of count bands, filtered side by side
// as the per-band analysis filters them (in blocks of 8192 samples).
std::vector<std::vector<float>> filteredGroup(const BandSetup* bands, std::size_t count,
                                             const std::vector<float>& left,
                                             const std::vector<float>& right) {
    constexpr std::int64_t piece = 8192;
    const auto n = static_cast<std::int64_t>(left.size());
    std::vector<GammatoneFilter> filters;
    for (std::size_t b = 0; b < count; ++b) {
        for (int channel = 0; channel < 2; ++channel) {
            filters.emplace_back(gammatoneCoefficients(bands[b].cf, bands[b].params.fs));
        }
    }
    std::vector<std::vector<double>> work(2 * count, std::vector<double>(piece));
    std::vector<std::vector<float>> out(2 * count, std::vector<float>(left.size()));
    for (std::int64_t at = 0; at < n; at += piece) {
        const std::int64_t m = std::min(piece, n - at);
        GammatoneFilter* f[gammatoneLanes];
        const float* in[gammatoneLanes];
        double* o[gammatoneLanes];
        for (std::size_t c = 0; c < 2 * count; ++c) {
            f[c] = &filters[c];
            in[c] = (c % 2 == 0 ? left : right).data() + at;
            o[c] = work[c].data();
        }
        filterGammatoneGroup(f, in, o, static_cast<int>(2 * count), m);
        for (std::size_t c = 0; c < 2 * count; ++c) {
            for (std::int64_t i = 0; i < m; ++i) {
                const auto u = static_cast<std::size_t>(i);
                out[c][static_cast<std::size_t>(at) + u] = static_cast<float>(work[c][u]);
            }
        }
    }
    return out;
}

int parts(std::int64_t n) {
    std::vector<float> left(static_cast<std::size_t>(n)), right(left.size());
    Scene().fill(left.data(), right.data(), n);
    double filtering = 0.0;
    double cues = 0.0;
    std::vector<float> ild(static_cast<std::size_t>(block)), itd(ild.size()), ic(ild.size()),
        power(ild.size());
    const std::vector<BandSetup> bands = benchBands();
    // Groups as large as the analysis makes them on one thread.
    const auto group = static_cast<std::size_t>(std::max(1, gammatoneLaneWidth() / 2));
    for (std::size_t first = 0; first < bands.size(); first += group) {
        auto start = std::chrono::steady_clock::now();
        const std::size_t count = std::min(group, bands.size() - first);
        const std::vector<std::vector<float>> signals =
            filteredGroup(&bands[first], count, left, right);
        filtering += seconds(start);
        for (std::size_t b = 0; b < count; ++b) {
            start = std::chrono::steady_clock::now();
            CueStream stream(bands[first + b].params);
            const std::vector<float>& l = signals[2 * b];
            const std::vector<float>& r = signals[2 * b + 1];
            for (std::int64_t at = 0; at < n; at += block) {
                stream.push(l.data() + at, r.data() + at, std::min(block, n - at),
                            CueSeries{ild.data(), itd.data(), ic.data(), power.data(), 0});
            }
            cues += seconds(start);
        }
    }
    std::printf("one thread, 31 bands: filterbank %.2f s, cue analysis %.2f s "
                "(%.0f%% filterbank)\n",
                filtering, cues, 100.0 * filtering / (filtering + cues));
    return 0;
}

int memory(std::int64_t n, int jobs) {
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    Scene scene;
    const auto start = std::chrono::steady_clock::now();
    BandAnalysis analysis(benchBands(), 441, jobs, SelectionRule{});
    analysis.expectSamples(n);
    for (std::int64_t at = 0; at < n; at += block) {
        const std::int64_t m = std::min(block, n - at);
        scene.fill(left.data(), right.data(), m);
        analysis.push(left.data(), right.data(), m);
    }
    if (!analysis.finish()) std::abort();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double kept = 31.0 * 4 * 4 * static_cast<double>(analysis.series(0).ic.size());
    std::printf("%.0f s of signal, %d threads: %.1f s, peak resident %.0f MB (the maps: %.0f MB)\n",
                static_cast<double>(n) / fs, jobs, seconds(start),
                static_cast<double>(usage.ru_maxrss) / 1024.0, kept / 1e6);
    return 0;
}

}  // namespace

// The filters alone, on blocks that stay in the caches: nanoseconds per
// channel-sample one filter at a time and side by side in 4 and 8 lanes.
int filters(std::int64_t n) {
    constexpr std::int64_t piece = 8192;
    std::vector<float> left(static_cast<std::size_t>(piece)), right(left.size());
    Scene().fill(left.data(), right.data(), piece);
    std::vector<std::vector<double>> work(gammatoneLanes, std::vector<double>(piece));
    std::vector<std::vector<double>> imaginary(work);
    const std::vector<double> cf = erbSpacedFrequencies(80, 8000, 1);
    std::printf("filters on %lld samples in blocks of %lld, ns per channel-sample "
                "(lane width of this processor: %d)\n",
                static_cast<long long>(n), static_cast<long long>(piece), gammatoneLaneWidth());
    for (bool analytic : {false, true}) {
        std::printf(analytic ? "  analytic (both parts):" : "  band signal:");
        for (int lanes : {1, 4, 8}) {
            std::vector<GammatoneFilter> bank;
            for (int i = 0; i < gammatoneLanes; ++i) {
                bank.emplace_back(gammatoneCoefficients(cf[static_cast<std::size_t>(i)], fs));
            }
            GammatoneFilter* f[gammatoneLanes];
            const float* in[gammatoneLanes];
            double* out[gammatoneLanes];
            double* im[gammatoneLanes];
            for (int i = 0; i < gammatoneLanes; ++i) {
                const auto u = static_cast<std::size_t>(i);
                f[i] = &bank[u];
                in[i] = (i % 2 == 0 ? left : right).data();
                out[i] = work[u].data();
                im[i] = imaginary[u].data();
            }
            const auto start = std::chrono::steady_clock::now();
            for (std::int64_t at = 0; at < n; at += piece) {
                for (int first = 0; first < gammatoneLanes; first += lanes) {
                    if (analytic) {
                        filterGammatoneAnalyticGroup(f + first, in + first, out + first,
                                                     im + first, lanes, piece);
                    } else {
                        filterGammatoneGroup(f + first, in + first, out + first, lanes, piece);
                    }
                }
            }
            const double ns = seconds(start) * 1e9 / (static_cast<double>(n) * gammatoneLanes);
            std::printf("  %d at a time %.2f", lanes, ns);
        }
        std::printf("\n");
    }
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    const std::int64_t n = argc > 2 ? static_cast<std::int64_t>(std::atof(argv[2]) * fs) : 0;
    defaultCues = mode == "speed-auto";
    if ((mode == "speed" || mode == "speed-auto") && argc > 4) {
        std::vector<int> jobs;
        for (int i = 4; i < argc; ++i) jobs.push_back(std::atoi(argv[i]));
        return speed(n, std::atoi(argv[3]), jobs);
    }
    if (mode == "parts") return parts(n);
    if (mode == "streams") return bandStreams(n);
    if (mode == "floor") return floorOfExactMethods(n, argc > 3 ? std::atoi(argv[3]) : 3);
    if (mode == "filters") return filters(n);
    if (mode == "memory" && argc > 3) return memory(n, std::atoi(argv[3]));
    std::fputs("usage: bench_bands speed|speed-auto SECONDS REPEATS JOBS... | parts SECONDS"
               " | streams SECONDS | filters SECONDS | floor SECONDS [REPEATS] | memory SECONDS JOBS\n",
               stderr);
    return 2;
}
