// Per-band analysis: each band's cues are the program's on that band's
// samples, the same bits for any thread count and block size, the hop keeps
// every hop-th value, and the statistics count what the rule selects.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vannorel/analysis/cue_stream.h"
#include "vannorel/bands/band_analysis.h"

using namespace vannorel;

namespace {

namespace fs = std::filesystem;

// Both channels must have the same length: runAll takes the sample count from `left` alone and
// reads `right` as far.
struct Stereo {
    std::vector<float> left, right;
};

// Noise from a 32-bit xorshift; the right channel is the left delayed by
// `delay` samples at `gain`, plus a little independent noise.
Stereo delayedNoise(std::uint32_t seed, std::size_t n, int delay, float gain) {
    // The seed must not be zero. A xorshift maps 0 to 0, so each sample would then be the same
    // -1.0.
    std::uint32_t state = seed;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The upper 24 bits, less 2^23, lie in -2^23 .. 2^23 - 1. A float holds each such integer
        // exactly, so the scaling to [-1, 1) rounds nothing.
        return static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) * 0x1p-23f;
    };
    // The 64 extra samples leave a margin of 32 on either side, so the delayed index below stays
    // inside for delays from -32 to 32.
    std::vector<float> s(n + 64);
    for (float& v : s) v = next();
    Stereo x{std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        x.left[i] = s[i + 32];
        // A negative delay turns into a huge unsigned number, but the subtraction wraps around to
        // the right index: a delay of -3 reads s[i + 35], so the right channel leads by 3 samples.
        x.right[i] = gain * s[i + 32 - static_cast<std::size_t>(delay)] + 0.05f * next();
    }
    return x;
}

// D is the largest lag in samples to either side. The tests below count on it for lengths: n
// samples give n - 2 D values per band.
CueParams cueParams(std::int32_t fs, std::int32_t D) {
    CueParams p;
    p.fs = fs;
    p.maxild = 30.0f;
    p.maxitds = D;
    p.a = 0.01f;
    p.a1 = 0.02f;
    p.a2 = 0.005f;
    return p;
}

// Four bands, the upper two from their envelopes.
std::vector<BandSetup> fourBands(std::int32_t fs, std::int32_t D) {
    // The centres 2500 and 6000 Hz lie above the 2000 passed here, which makes them the envelope
    // bands. A centre at or above fs / 2 is refused, so fs has to exceed 12000.
    return makeBandSetups({200.0, 900.0, 2500.0, 6000.0}, cueParams(fs, D), 2000.0, 1000.0);
}

// Runs the analysis, pushing the recording in blocks of the given sizes in turn.
void runAll(BandAnalysis& analysis, const Stereo& x, const std::vector<std::int64_t>& blocks) {
    // The sizes are used in rotation and the last push is cut to what remains: 6000 samples in
    // blocks of {1000, 37, 4100} go in as 1000, 37, 4100 and 863. The list must not be empty and
    // its sizes must be positive, or the loop would not advance.
    const auto n = static_cast<std::int64_t>(x.left.size());
    std::size_t b = 0;
    for (std::int64_t start = 0; start < n; b = (b + 1) % blocks.size()) {
        const std::int64_t m = std::min(blocks[b], n - start);
        analysis.push(x.left.data() + start, x.right.data() + start, m);
        start += m;
    }
    // A fatal assertion returns from this helper only, not from the test that called it. It also
    // requires the helper to return void.
    ASSERT_TRUE(analysis.finish());
}

// Compares bytes, not values: a NaN equals a NaN of the same bits, while 0.0 and -0.0 differ. The
// sizes are compared first so that memcmp cannot read past the shorter vector, and empty vectors
// skip it because their data() may be null.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

#if defined(VANNOREL_PROGRAM)
// Binary mode keeps the platform from translating line ends inside the float data. A file that
// cannot be opened reads as an empty string, which then fails the comparison with a band's series.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The floats' bytes as they lie in memory, thus in this machine's byte order. The program runs on
// the same machine, so both sides of the comparison agree on it.
std::string floatBytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// Each band's samples go through a file to the separate program, whose output must equal the
// band's series byte for byte. The literal 44100, 30 and 20 in the command repeat the rate and lag
// given to fourBands and the maxild of cueParams; change them together.
TEST(BandAnalysis, EachBandIsTheProgramOnThatBandsSamples) {
    // The random suffix keeps test runs at the same time from overwriting each other's band files.
    const fs::path dir = fs::temp_directory_path() /
                         ("vannorel-bands-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const Stereo x = delayedNoise(7, 6000, 5, 0.5f);
    const std::vector<BandSetup> bands = fourBands(44100, 20);
    BandAnalysis analysis(bands, 1, 3, SelectionRule{});
    runAll(analysis, x, {1000, 37, 4100});
    for (std::size_t b = 0; b < bands.size(); ++b) {
        // The whole recording is filtered in one call here, while the analysis received it in
        // uneven blocks, so filter state lost between pushes would show as a difference.
        const std::vector<float> left = bandSamples(bands[b], x.left.data(), 6000);
        const std::vector<float> right = bandSamples(bands[b], x.right.data(), 6000);
        const fs::path in = dir / "band.f32";
        const fs::path out = dir / "band.cue";
        // The file holds all of the left channel, then all of the right. The temporary stream is
        // destroyed at the end of this statement, which flushes and closes the file before the
        // program opens it.
        std::ofstream(in, std::ios::binary) << floatBytes(left) << floatBytes(right);
        char a[3][32];
        const CueParams& p = bands[b].params;
        // Nine significant digits are enough for any float to be read back with the same bits:
        // 0.01f is written as 0.00999999978. Fewer digits could give the program other constants
        // than the analysis used.
        std::snprintf(a[0], sizeof a[0], "%.9g", static_cast<double>(p.a));
        std::snprintf(a[1], sizeof a[1], "%.9g", static_cast<double>(p.a1));
        std::snprintf(a[2], sizeof a[2], "%.9g", static_cast<double>(p.a2));
        const std::string command = std::string("'") + VANNOREL_PROGRAM + "' 44100 30 20 " + a[0] +
                                    " " + a[1] + " " + a[2] + " '" + in.string() + "' '" +
                                    out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const BandSeries& s = analysis.series(static_cast<std::int64_t>(b));
        // The program writes its four series one after another: ILD, ITD, IC, power.
        EXPECT_EQ(readBytes(out), floatBytes(s.ild) + floatBytes(s.itd) + floatBytes(s.ic) +
                                      floatBytes(s.power))
            << "band " << b;
    }
    // The envelope bands differ from their plain band signals.
    BandSetup plain = bands[3];
    // Only the flag differs between the two setups. The loop above would not notice an ignored
    // flag, since bandSamples supplies the program's input and would ignore it as well.
    plain.envelope = false;
    EXPECT_FALSE(sameBits(bandSamples(plain, x.left.data(), 6000),
                          bandSamples(bands[3], x.left.data(), 6000)));
    // With an error code the removal reports failure instead of throwing, so a leftover file does
    // not fail the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
#endif

TEST(BandAnalysis, SameBitsForAnyThreadCountAndBlockSizes) {
    const Stereo x = delayedNoise(9, 20000, -3, 0.8f);
    const std::vector<BandSetup> bands = fourBands(48000, 12);
    BandAnalysis reference(bands, 1, 1, SelectionRule{});
    runAll(reference, x, {20000});
    struct Case {
        int jobs;
        std::vector<std::int64_t> blocks;
    };
    // The blocks {8191, 8193, 5} split the 20000 samples into 8191, 8193, 5 and 3611. A first push
    // of 24 samples is exactly 2 D and completes no value yet, and 16 jobs are more than there are
    // bands.
    for (const Case& c :
         {Case{2, {1}}, Case{3, {8191, 8193, 5}}, Case{4, {24}}, Case{16, {20000}}}) {
        if (c.blocks[0] == 1) {
            // Sample by sample only over the first part, to keep the test quick.
            BandAnalysis one(bands, 1, c.jobs, SelectionRule{});
            for (std::size_t i = 0; i < 200; ++i) one.push(&x.left[i], &x.right[i], 1);
            for (std::int64_t b = 0; b < 4; ++b) {
                const BandSeries& r = reference.series(b);
                const BandSeries& o = one.series(b);
                // Read without a call to finish: 200 samples with D = 12 must already have given
                // 200 - 24 = 176 values, so none are held back until the end.
                ASSERT_EQ(o.ic.size(), 200u - 24u);
                // Cuts a reference series to the length reached so far. The comparison holds
                // because a value depends on no sample pushed after it was produced.
                auto prefix = [&o](const std::vector<float>& v) {
                    return std::vector<float>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(
                                                                         o.ic.size()));
                };
                EXPECT_TRUE(sameBits(prefix(r.ild), o.ild) && sameBits(prefix(r.itd), o.itd) &&
                            sameBits(prefix(r.ic), o.ic) && sameBits(prefix(r.power), o.power))
                    << "band " << b;
            }
            continue;
        }
        BandAnalysis other(bands, 1, c.jobs, SelectionRule{});
        runAll(other, x, c.blocks);
        for (std::int64_t b = 0; b < 4; ++b) {
            const BandSeries& r = reference.series(b);
            const BandSeries& o = other.series(b);
            EXPECT_TRUE(sameBits(r.ild, o.ild) && sameBits(r.itd, o.itd) &&
                        sameBits(r.ic, o.ic) && sameBits(r.power, o.power))
                << "jobs " << c.jobs << " band " << b;
            EXPECT_EQ(reference.statistics(b).itdCounts, other.statistics(b).itdCounts);
            EXPECT_EQ(reference.statistics(b).ildCounts, other.statistics(b).ildCounts);
        }
    }
}

// One thread takes the bands in groups whose band-signal filters run side by
// side; bands with a Hilbert envelope sit between them here and the last
// group is short. Every band's whole-lag cues are those of a stream on that
// band's own samples (filtered alone), and every series and count is that of
// the band analysed by itself.
TEST(BandAnalysis, BandsInGroupsAreEachBandAlone) {
    const Stereo x = delayedNoise(11, 9000, 4, 0.7f);
    const CueParams p = cueParams(32000, 16);
    std::vector<BandSetup> bands =
        makeBandSetups({150.0, 400.0, 700.0, 1200.0, 2000.0, 3300.0, 5000.0}, p, -1.0, 1000.0);
    const BandCueSource sources[] = {BandCueSource::fine, BandCueSource::envelope,
                                     BandCueSource::fine, BandCueSource::both,
                                     BandCueSource::fine, BandCueSource::fine,
                                     BandCueSource::envelope};
    for (std::size_t b = 0; b < bands.size(); ++b) {
        bands[b].cues = sources[b];
        bands[b].headItd = 0.4;
    }
    bands[5].envelope = true;  // rectified and low-passed after its filter
    BandAnalysis all(bands, 1, 1, SelectionRule{});
    runAll(all, x, {5000, 4000});
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const auto band = static_cast<std::int64_t>(b);
        // A band that uses its envelope alone takes its whole-lag cues from the envelope samples;
        // the others, including one that uses both sources, take them from the band samples.
        const bool envelopeOnly = bands[b].cues == BandCueSource::envelope;
        auto samples = [&](const std::vector<float>& channel) {
            return envelopeOnly ? envelopeSamples(bands[b], channel.data(), 9000)
                                : bandSamples(bands[b], channel.data(), 9000);
        };
        const std::vector<float> left = samples(x.left), right = samples(x.right);
        // Sized for one value per sample as an upper bound. The stream returns how many it wrote,
        // and the vectors are cut to that count before they are compared.
        std::vector<float> ild(9000), itd(9000), ic(9000), power(9000);
        CueStream stream(p);
        const std::int64_t m = stream.push(left.data(), right.data(), 9000,
                                           CueSeries{ild.data(), itd.data(), ic.data(),
                                                     power.data(), 0});
        ASSERT_TRUE(stream.finish());
        for (std::vector<float>* v : {&ild, &itd, &ic, &power}) {
            v->resize(static_cast<std::size_t>(m));
        }
        const BandSeries& s = all.series(band);
        EXPECT_TRUE(sameBits(s.ild, ild) && sameBits(s.itd, itd) && sameBits(s.ic, ic) &&
                    sameBits(s.power, power))
            << "band " << b;

        // The same setup as the only band, so its results are at index 0, and in one push instead
        // of two.
        BandAnalysis alone({bands[b]}, 1, 1, SelectionRule{});
        runAll(alone, x, {9000});
        const BandSeries& o = alone.series(0);
        EXPECT_TRUE(sameBits(s.fineItd, o.fineItd) && sameBits(s.fineIc, o.fineIc) &&
                    sameBits(s.envelopeItd, o.envelopeItd) &&
                    sameBits(s.envelopeIc, o.envelopeIc) && sameBits(s.cueItd, o.cueItd) &&
                    sameBits(s.cueIc, o.cueIc) && s.ambiguous == o.ambiguous)
            << "band " << b;
        const BandStatistics& t = all.statistics(band);
        const BandStatistics& u = alone.statistics(0);
        EXPECT_EQ(t.itdCounts, u.itdCounts) << "band " << b;
        EXPECT_EQ(t.ildCounts, u.ildCounts) << "band " << b;
        EXPECT_EQ(t.cueItdCounts, u.cueItdCounts) << "band " << b;
        EXPECT_EQ(t.cueIldCounts, u.cueIldCounts) << "band " << b;
        EXPECT_EQ(t.coherent, u.coherent) << "band " << b;
        EXPECT_EQ(t.cueCoherent, u.cueCoherent) << "band " << b;
    }
}

TEST(BandAnalysis, HopKeepsEveryHopthValue) {
    const Stereo x = delayedNoise(3, 5000, 2, 1.0f);
    const std::vector<BandSetup> bands = fourBands(44100, 10);
    BandAnalysis all(bands, 1, 2, SelectionRule{});
    runAll(all, x, {5000});
    // Of 4980 values these hops keep 2490, 712, 12, 1 and 1. The last two reach or pass the
    // series' end, so only value 0 remains.
    for (std::int64_t hop : {2, 7, 441, 4980, 5000}) {
        BandAnalysis some(bands, hop, 2, SelectionRule{});
        // The first push of 999 samples gives 979 values, not a multiple of 7, so the hop has to
        // be counted over the whole recording and not restart with each push.
        runAll(some, x, {999});
        const auto M = static_cast<std::int64_t>(all.series(0).ic.size());
        ASSERT_EQ(M, 4980);
        for (std::int64_t b = 0; b < 4; ++b) {
            const BandSeries& s = some.series(b);
            // The quotient rounded up, because value 0 is kept: for a hop of 7, 4980 / 7 = 711.4
            // gives 712 values.
            ASSERT_EQ(static_cast<std::int64_t>(s.ic.size()), (M + hop - 1) / hop) << hop;
            for (std::size_t j = 0; j < s.ic.size(); ++j) {
                const auto k = static_cast<std::size_t>(static_cast<std::int64_t>(j) * hop);
                EXPECT_EQ(s.ild[j], all.series(b).ild[k]);
                EXPECT_EQ(s.itd[j], all.series(b).itd[k]);
                EXPECT_EQ(s.ic[j], all.series(b).ic[k]);
                EXPECT_EQ(s.power[j], all.series(b).power[k]);
            }
            // The statistics see every value, whatever the hop.
            EXPECT_EQ(some.statistics(b).itdCounts, all.statistics(b).itdCounts);
        }
    }
}

// Recounts the selection from the full series with a plain loop and compares the histograms bin
// for bin.
TEST(BandAnalysis, StatisticsCountTheSelectedValuesAfterTheWarmup) {
    const Stereo x = delayedNoise(5, 8000, 4, 0.7f);
    struct Case {
        float maxild;
        // Has to match maxild for the 0.5 dB width to hold: 2 * 30 / 120 and 2 * 2 / 8 are both
        // 0.5.
        std::int64_t fineBins;  // of 0.5 dB
        bool rising;
        // Counted in values, not samples. With 1000 samples per push and D = 8, four pushes give
        // 3984 values and five give 4984, so a warm-up of 4100 ends inside the fifth push.
        std::int64_t warmup;
        std::int64_t push;  // samples per push
    };
    // A clip of 2 dB puts many values exactly at the clip, in bins of their
    // own. A warm-up over several pushes, and the rising rule across them,
    // are decided a block at a time.
    for (const Case& c : {Case{30.0f, 120, false, 1500, 3000}, Case{30.0f, 120, true, 1500, 3000},
                          Case{2.0f, 8, false, 1500, 3000}, Case{30.0f, 120, true, 4100, 1000},
                          Case{2.0f, 8, false, 4100, 777}}) {
        std::vector<BandSetup> bands = fourBands(44100, 8);
        for (BandSetup& b : bands) {
            b.warmup = c.warmup;
            b.params.maxild = c.maxild;
        }
        SelectionRule rule;
        rule.icThreshold = 0.9f;
        rule.rising = c.rising;
        rule.ildFineBins = c.fineBins;
        BandAnalysis analysis(bands, 1, 2, rule);
        runAll(analysis, x, {c.push});
        std::int64_t atClip = 0;
        for (std::int64_t b = 0; b < 4; ++b) {
            const BandSeries& s = analysis.series(b);
            const BandStatistics& st = analysis.statistics(b);
            // One bin per whole lag from -8 to 8.
            std::vector<std::int64_t> itd(17, 0);
            // The fine bins plus one at each end for values at the clip.
            std::vector<std::int64_t> ild(static_cast<std::size_t>(c.fineBins + 2), 0);
            std::int64_t coherent = 0;
            // Starting at the warm-up, which is above zero in each case, keeps k - 1 in range. The
            // first value counted is compared with the last one of the warm-up.
            for (auto k = static_cast<std::size_t>(c.warmup); k < s.ic.size(); ++k) {
                // The threshold is strict, so an IC of exactly 0.9f is not selected. Written as a
                // negated comparison, the test drops a NaN too.
                if (!(s.ic[k] > 0.9f) || (c.rising && !(s.ic[k] > s.ic[k - 1]))) continue;
                ++coherent;
                // The ITD is in milliseconds, so 44.1 samples per millisecond turn it back into a
                // lag. Rounding removes the float error and 8 moves lag -8 to bin 0: a lag of 4 is
                // stored as about 0.0907 ms and lands in bin 12.
                ++itd[static_cast<std::size_t>(std::lround(s.itd[k] * 44.1) + 8)];
                const double v = s.ild[k];
                std::size_t bin = ild.size() - 1;  // at +maxild
                if (v <= -c.maxild) {
                    bin = 0;
                } else if (v < c.maxild) {
                    // Bin 0 is the lower clip, so the fine bins start at 1. With maxild 2, a value
                    // of -1.8 gives floor(0.4) + 1 = 1 and 1.9 gives floor(7.8) + 1 = 8, just
                    // below the upper clip's bin 9.
                    bin = static_cast<std::size_t>(std::floor((v + c.maxild) / 0.5)) + 1;
                }
                ++ild[bin];
                atClip += bin == 0 || bin == ild.size() - 1;
            }
            EXPECT_EQ(st.values, static_cast<std::int64_t>(s.ic.size()) - c.warmup);
            EXPECT_EQ(st.coherent, coherent) << "band " << b << " rising " << c.rising;
            // Guards against a comparison of empty histograms, which would agree whatever the rule
            // did.
            EXPECT_GT(coherent, 100) << "band " << b;
            EXPECT_EQ(st.itdCounts, itd);
            EXPECT_EQ(st.ildCounts, ild) << "maxild " << c.maxild;
            EXPECT_EQ(st.ildLimit, c.maxild);
            EXPECT_EQ(st.ildBinWidth, 0.5);
        }
        // Makes sure, summed over the four bands, that the narrow clip really fills the end bins
        // these cases are about.
        if (c.maxild == 2.0f) {
            EXPECT_GT(atClip, 1000);
        }
    }
}

TEST(BandAnalysis, RefusesBadSetupsAndShortRecordings) {
    const std::vector<BandSetup> bands = fourBands(44100, 10);
    EXPECT_THROW(BandAnalysis(bands, 0, 1, SelectionRule{}), std::invalid_argument);
    EXPECT_THROW(BandAnalysis(bands, 1, 0, SelectionRule{}), std::invalid_argument);
    EXPECT_THROW(BandAnalysis({}, 1, 1, SelectionRule{}), std::invalid_argument);
    std::vector<BandSetup> mixed = bands;
    // One band with 9 lags among bands with 10: the bands of an analysis have to share their lag
    // range.
    mixed[2].params.maxitds = 9;
    EXPECT_THROW(BandAnalysis(mixed, 1, 1, SelectionRule{}), std::invalid_argument);
    std::vector<BandSetup> negative = bands;
    for (BandSetup& b : negative) b.params.maxitds = -1;
    EXPECT_THROW(BandAnalysis(negative, 1, 1, SelectionRule{}), std::invalid_argument);
    // A centre must lie strictly between 0 and fs / 2, and 22050 is exactly fs / 2. NaN is listed
    // because it compares false with both limits, so a check for values outside them would let it
    // through.
    for (double cf : {0.0, -100.0, 22050.0, 30000.0, std::nan("")}) {
        std::vector<BandSetup> outside = bands;
        outside[1].cf = cf;
        EXPECT_THROW(BandAnalysis(outside, 1, 1, SelectionRule{}), std::invalid_argument) << cf;
    }
    std::vector<BandSetup> noRate = bands;
    for (BandSetup& b : noRate) b.params.fs = 0;
    EXPECT_THROW(BandAnalysis(noRate, 1, 1, SelectionRule{}), std::invalid_argument);

    const Stereo x = delayedNoise(1, 20, 0, 1.0f);
    // With D = 10 a recording needs 2 D = 20 samples. At 19 finish reports false; at 20 it reports
    // true, though 20 - 20 leaves no value. An empty push is allowed.
    for (std::int64_t n : {0, 19, 20}) {
        BandAnalysis analysis(bands, 1, 4, SelectionRule{});
        analysis.push(x.left.data(), x.right.data(), n);
        EXPECT_EQ(analysis.finish(), n >= 20) << n;
        EXPECT_EQ(analysis.valuesPerBand(), 0);
        EXPECT_TRUE(analysis.series(3).ic.empty());
    }
}

// The result can therefore serve as a job count, for which the analysis refuses 0.
TEST(BandAnalysis, AvailableCpusIsAtLeastOne) { EXPECT_GE(availableCpus(), 1); }

}  // namespace
