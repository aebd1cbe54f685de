// The frames of a single correlation bank (a2 equal to a, as the per-band
// analysis runs its bands) in their steady state, against the plain baseline
// replayed frame by frame: every value, the bank entries at the end, and the
// correlations around each frame's peak that the refinement between lags
// reads, on narrowband signals whose correlation over lags has several
// near-equal peaks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "baseline_cue_analysis.h"
#include "bank_arrays.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/kernels/lag_formulas.h"
#include "test_signals.h"

using namespace vannorel;

namespace {

// What a run leaves: the four series, the five neighbour series and the
// chosen lag of each frame, the three banks at the end.
struct BankRun {
    std::vector<float> series[4];      // ild, itd, ic, power
    std::vector<float> neighbours[5];  // icBelow, icAbove, itdBelow, itdAt, itdAbove
    std::vector<std::int32_t> itdLag;
    std::vector<float> banks[8];
    std::int64_t steadyBankFrames = 0;
    std::int64_t farSkipped = 0;  // bank searches that skipped the far lags
};

struct Arrays {
    std::vector<float> banks[8];
    CueFrameState state;
    explicit Arrays(std::int64_t D) {
        const auto K = static_cast<std::size_t>(2 * D + 1);
        for (auto& bank : banks) bank.assign(K, -7.0f);
        state = banksOver(D, banks);
    }
};

// The correlation of a bank at lag j as the peak search forms it; NaN
// outside the lags.
float ratioAtLag(const CorrelationBank& bank, std::int64_t j) {
    if (j < 0 || j > 2 * bank.D) return std::numeric_limits<float>::quiet_NaN();
    return exactRatio(bank.cross[j], bank.shiftedEnergy[j], bank.centreEnergy[j]);
}

// A run's series for M frames, every value -7 until the run writes it.
BankRun unwrittenRun(std::int64_t M) {
    BankRun run;
    for (auto& s : run.series) s.assign(static_cast<std::size_t>(M), -7.0f);
    for (auto& s : run.neighbours) s.assign(static_cast<std::size_t>(M), -7.0f);
    run.itdLag.assign(static_cast<std::size_t>(M), -7);
    return run;
}

// The baseline, one frame at a time, reading the neighbours from its banks
// after each frame.
BankRun baselineRun(Signal signal, const CueParams& params) {
    const std::int64_t D = params.maxitds;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    const std::int64_t M = N - 2 * D;
    BankRun run = unwrittenRun(M);
    Arrays arrays(D);
    baseline::startCueFrames(arrays.state);
    const StereoSignal stereo{signal.left.data(), signal.right.data(), N};
    CueSeries series{run.series[0].data(), run.series[1].data(), run.series[2].data(),
                     run.series[3].data(), M};
    for (std::int64_t k = 0; k < M; ++k) {
        baseline::runCueFrame(params, stereo, arrays.state, series, k);
        const std::int64_t lag = arrays.state.chosenLag;  // the IC peak's too: one bank
        const auto i = static_cast<std::size_t>(k);
        run.neighbours[0][i] = ratioAtLag(arrays.state.icBank, lag - 1);
        run.neighbours[1][i] = ratioAtLag(arrays.state.icBank, lag + 1);
        run.neighbours[2][i] = ratioAtLag(arrays.state.itdBank, lag - 1);
        run.neighbours[3][i] = ratioAtLag(arrays.state.itdBank, lag);
        run.neighbours[4][i] = ratioAtLag(arrays.state.itdBank, lag + 1);
        run.itdLag[i] = static_cast<std::int32_t>(lag);
    }
    for (int b = 0; b < 8; ++b) run.banks[b] = arrays.banks[b];
    return run;
}

// The frame loop in runs of at most runLength frames, as a stream runs it,
// recording the neighbours.
BankRun fastRun(Signal signal, const CueParams& params, const LagKernels& kernels,
                std::int64_t runLength) {
    const std::int64_t D = params.maxitds;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    const std::int64_t M = N - 2 * D;
    BankRun run = unwrittenRun(M);
    std::vector<float> energy(static_cast<std::size_t>(5 * runLength));
    Arrays arrays(D);
    startCueFrames(arrays.state);
    const auto loop = std::make_unique<FrameLoop>();
    startFrameLoop(*loop, params, arrays.state);
    admitSamples(*loop, signal.left.data(), signal.right.data(), N);
    for (std::int64_t at = 0; at < M; at += runLength) {
        const std::int64_t count = M - at < runLength ? M - at : runLength;
        loop->neighbours =
            PeakNeighbours{run.neighbours[0].data() + at, run.neighbours[1].data() + at,
                           run.neighbours[2].data() + at, run.neighbours[3].data() + at,
                           run.neighbours[4].data() + at, run.itdLag.data() + at};
        loop->neighbourEnergy = energy.data();
        const CueSeries out{run.series[0].data() + at, run.series[1].data() + at,
                            run.series[2].data() + at, run.series[3].data() + at, count};
        kernels.runFrames(*loop, signal.left.data() + at, signal.right.data() + at, count, out);
    }
    finishFrameLoop(*loop, arrays.state);
    for (int b = 0; b < 8; ++b) run.banks[b] = arrays.banks[b];
    run.steadyBankFrames = loop->steadyBankFrames;
    run.farSkipped = loop->farSkippedFrames;
    return run;
}

// A band-like signal: a tone of the given period in samples, its amplitude
// slowly modulated, with a little noise, the right channel the left delayed
// by `delay` samples (a negative delay leads; |delay| <= 64). Its
// correlation over lags repeats every period.
Signal bandLike(std::size_t n, float period, int delay, std::uint32_t seed) {
    const std::vector<float> hiss = noise(n + 128, seed, 0.05f);
    std::vector<float> tone(n + 128);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const auto t = static_cast<float>(i);
        tone[i] = (1.0f + 0.5f * std::sin(0.0013f * t)) * std::sin(6.2831853f * t / period) +
                  hiss[i];
    }
    Signal s{"tone of period " + std::to_string(period) + ", delay " + std::to_string(delay),
             std::vector<float>(n), std::vector<float>(n)};
    const std::vector<float> other = noise(n, seed + 1, 0.05f);
    for (std::size_t i = 0; i < n; ++i) {
        s.left[i] = tone[i + 64];
        s.right[i] = 0.8f * tone[static_cast<std::size_t>(static_cast<int>(i) + 64 - delay)] +
                     other[i];
    }
    return s;
}

// The ways out of the steady frames: a delay that jumps (the peak moves to
// another lag), beyond the lag range on either side (peaks at the edge
// lags, whose neighbours lie outside), silence (energies decaying towards the floor),
// a burst, and a NaN late in the run.
std::vector<Signal> bandSignals(std::size_t n, float period) {
    std::vector<Signal> signals{bandLike(n, period, 5, 81)};
    Signal jumping = bandLike(n, period, 5, 82);
    const Signal other = bandLike(n, period, -12, 82);
    const Signal beyond = bandLike(n, period, 60, 82);
    const Signal before = bandLike(n, period, -60, 82);
    for (std::size_t i = n / 3; i < n / 2; ++i) jumping.right[i] = other.right[i];
    for (std::size_t i = n / 2; i < 2 * n / 3; ++i) jumping.right[i] = beyond.right[i];
    for (std::size_t i = 2 * n / 3; i < 5 * n / 6; ++i) jumping.right[i] = before.right[i];
    jumping.name = "tone whose delay jumps, beyond the lags on either side";
    signals.push_back(jumping);
    Signal quiet = bandLike(n, period, 7, 83);
    for (std::size_t i = n / 4; i < n / 4 + 1500; ++i) quiet.left[i] = quiet.right[i] = 0.0f;
    for (std::size_t i = 2 * n / 3; i < 2 * n / 3 + 30; ++i) quiet.left[i] *= 1e6f;
    quiet.name = "tone with silence and a loud burst";
    signals.push_back(quiet);
    Signal late = bandLike(n, period, 3, 84);
    late.right[n - 700] = std::numeric_limits<float>::quiet_NaN();
    late.name = "tone with a NaN late";
    signals.push_back(late);
    return signals;
}

class SteadyBank : public EveryKernelSet {
protected:
    void expectSameAsBaseline(const Signal& signal, const CueParams& params,
                              std::int64_t runLength) const {
        const BankRun expected = baselineRun(signal, params);
        const BankRun actual = fastRun(signal, params, *kernels, runLength);
        const std::string where = signal.name + " D=" + std::to_string(params.maxitds) +
                                  " a1=" + std::to_string(params.a1) +
                                  " run=" + std::to_string(runLength) + " " + kernels->name;
        const char* const seriesNames[4] = {"ild", "itd", "ic", "power"};
        for (int s = 0; s < 4; ++s) {
            const std::int64_t at = firstDifference(expected.series[s], actual.series[s], false);
            EXPECT_EQ(at, -1) << where << ": " << seriesNames[s] << "[" << at << "]";
        }
        for (int s = 0; s < 5; ++s) {
            const std::int64_t at =
                firstDifference(expected.neighbours[s], actual.neighbours[s], false);
            EXPECT_EQ(at, -1) << where << ": neighbour series " << s << "[" << at << "]";
        }
        EXPECT_EQ(expected.itdLag, actual.itdLag) << where;
        for (int b = 0; b < 8; ++b) {
            const std::int64_t at = firstDifference(expected.banks[b], actual.banks[b], false);
            EXPECT_EQ(at, -1) << where << ": bank array " << b << " entry " << at;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(KernelSet, SteadyBank, ::testing::ValuesIn(kernelSetNames),
                         kernelSetName);

// Banks that search every lag (D = 44, 9), the level bank reading the
// correlation bank (a1 = a, the frames in one run) or keeping its own (in
// runs of 1000: the histories' room carried across runs); and a bank that
// may skip far lags (D = 96), on a tone whose delay jumps and on a
// broadband moving source, on which epochs do start (the steady frames
// hand the frames where one may start to the general search, and the
// counts until then carry across runs). (Kept short: the Windows and
// PowerPC suites run it under Wine and an emulator.)
TEST_P(SteadyBank, MatchesBaselineWithNeighbours) {
    const std::size_t n = 4000;
    for (const std::int32_t D : {44, 9}) {
        for (const Signal& signal : bandSignals(n, D == 44 ? 29.4f : 7.3f)) {
            expectSameAsBaseline(signal, parameters(D, 0.01f, 0.01f, 0.01f),
                                 static_cast<std::int64_t>(n));
            expectSameAsBaseline(signal, parameters(D, 0.01f, 0.004f, 0.01f), 1000);
        }
    }
    const CueParams wide = parameters(96, 0.01f, 0.01f, 0.01f);
    expectSameAsBaseline(bandSignals(n, 29.4f)[1], wide, 1000);
    expectSameAsBaseline(movingSource(n, 1500, 86), wide, 1000);
}

// The peak at lag D or D + 1, where the two halves of the bank meet and
// whose shifted energies are the newest of their histories, and beside
// them; at D = 16 and 17, where a half is one AVX-512 vector long or a lag
// longer, and at 31 and 44. A third of the frames or more are steady (the
// first ones are not), so that these frames are among those compared.
TEST_P(SteadyBank, MatchesBaselineWithThePeakAtTheCentreLags) {
    const std::size_t n = 3000;
    for (const std::int32_t D : {16, 17, 31, 44}) {
        for (const int delay : {0, 1, -1, 2}) {
            const Signal signal = bandLike(n, 23.7f, delay, 90 + static_cast<std::uint32_t>(D));
            const CueParams params = parameters(D, 0.01f, 0.01f, 0.01f);
            expectSameAsBaseline(signal, params, static_cast<std::int64_t>(n));
            const std::int64_t frames = static_cast<std::int64_t>(n) - 2 * D;
            EXPECT_GT(fastRun(signal, params, *kernels, frames).steadyBankFrames, frames / 3)
                << "D=" << D << " delay " << delay;
        }
    }
}

// A band-like signal whose source crossfades from one delay to another
// over `fade` samples from n / 3 on: the bar's correlation falls while
// another lag's rises past it, smoothly, so that the frames right before
// the one where the bar stops being alone are frames whose bar leads by a
// hair (where a search that decided from the frames before, or from fewer
// lags, would go wrong).
Signal crossfade(std::size_t n, float period, int from, int to, std::size_t fade,
                 std::uint32_t seed) {
    Signal s = bandLike(n, period, from, seed);
    const Signal other = bandLike(n, period, to, seed);
    for (std::size_t i = n / 3; i < n; ++i) {
        const std::size_t at = i - n / 3;
        const float w = at < fade ? static_cast<float>(at) / static_cast<float>(fade) : 1.0f;
        s.right[i] = (1.0f - w) * s.right[i] + w * other.right[i];
    }
    s.name = "tone crossfading from delay " + std::to_string(from) + " to " +
             std::to_string(to) + " over " + std::to_string(fade);
    return s;
}

// The bar overtaken by another lag: a period away (the near-equal peak of a
// band signal), a few lags away, from one edge of the lags to the other,
// quickly and slowly; with a = 0.01 and a = 0.001.
TEST_P(SteadyBank, MatchesBaselineWhereAnotherLagOvertakesTheBar) {
    const std::size_t n = 6000;
    const float period = 29.4f;
    for (const float a : {0.01f, 0.001f}) {
        const CueParams params = parameters(44, a, a, a);
        for (const Signal& signal :
             {crossfade(n, period, 5, 34, 300, 91), crossfade(n, period, 5, 34, 2500, 92),
              crossfade(n, period, 3, 7, 800, 93), crossfade(n, period, -20, 44, 1500, 94),
              crossfade(n, period, 44, -44, 60, 95)}) {
            expectSameAsBaseline(signal, params, static_cast<std::int64_t>(n));
        }
    }
}

// Those runs do take the steady frames of one bank, for most frames; never
// where the banks are two, nor after a non-finite sample.
TEST_P(SteadyBank, RunsMostFramesSteadyOnABandLikeSignal) {
    const std::size_t n = 9000;
    const Signal signal = bandLike(n, 29.4f, 5, 85);
    Signal early = signal;
    early.left[50] = std::numeric_limits<float>::infinity();
    struct Case {
        const Signal* signal;
        CueParams params;
        bool steady;
    };
    const Case cases[] = {
        {&signal, parameters(96, 0.01f, 0.01f, 0.01f), true},
        {&signal, parameters(44, 0.01f, 0.01f, 0.01f), true},
        {&signal, parameters(44, 0.01f, 0.004f, 0.01f), true},
        {&signal, parameters(9, 0.01f, 0.01f, 0.01f), true},
        {&signal, parameters(44, 0.01f, 0.01f, 0.005f), false},
        {&early, parameters(44, 0.01f, 0.01f, 0.01f), false},
    };
    for (const Case& c : cases) {
        const std::int64_t frames = static_cast<std::int64_t>(n) - 2 * c.params.maxitds;
        const std::int64_t steady =
            fastRun(*c.signal, c.params, *kernels, frames).steadyBankFrames;
        const std::string where = "D=" + std::to_string(c.params.maxitds) +
                                  " a1=" + std::to_string(c.params.a1) +
                                  " a2=" + std::to_string(c.params.a2);
        if (c.steady) {
            EXPECT_GT(steady, frames / 2) << where;
        } else {
            EXPECT_EQ(steady, 0) << where;
        }
    }
}

// A single bank of D = 96 still skips its far lags where epochs hold, on a
// broadband source (the band-like signal above, at D = 96, runs most of
// its frames in the steady loop instead).
TEST_P(SteadyBank, StartsEpochsOfFarLagsOnABroadbandSource) {
    const std::size_t n = 12000;
    const Signal signal = movingSource(n, 4000, 87);
    const CueParams params = parameters(96, 0.01f, 0.01f, 0.01f);
    const std::int64_t frames = static_cast<std::int64_t>(n) - 2 * params.maxitds;
    const BankRun run = fastRun(signal, params, *kernels, 1000);
    EXPECT_GT(run.farSkipped, frames / 2);
}

}  // namespace
