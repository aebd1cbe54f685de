#include "vannorel/bands/band_analysis.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vannorel/analysis/cue_stream.h"
#include "vannorel/bands/band_statistics.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace vannorel {

namespace {

// Samples per channel that one band handles at a time: large enough that the
// threads meet rarely, small enough that the scratch stays in the caches.
// Pushes of many blocks keep every thread busy (see State).
constexpr std::int64_t blockSamples = 8192;

// The most bands whose filters run side by side (both channels of each: the
// lanes of the filterbank's vectors); one work item is a block of a group.
constexpr std::int64_t bandsPerGroup = gammatoneLanes / 2;

struct BandState {
    BandSetup setup;
    GammatoneFilter leftFilter;
    GammatoneFilter rightFilter;
    EnvelopeFilter leftEnvelope;
    EnvelopeFilter rightEnvelope;
    CueStream stream;
    BandSeries series;
    BandCounter counter;
    std::int64_t handedOut = 0;
    std::int64_t nextKept = 0;  // the next value kept at the hop

    explicit BandState(const BandSetup& band)
        : setup(band),
          leftFilter(gammatoneCoefficients(band.cf, band.params.fs)),
          rightFilter(gammatoneCoefficients(band.cf, band.params.fs)),
          leftEnvelope(butterworthLowPass(band.envelopeCutoff, band.params.fs)),
          rightEnvelope(butterworthLowPass(band.envelopeCutoff, band.params.fs)),
          stream(band.params) {}
};

// One thread's working arrays for one group of bands and one block: the
// filter outputs of both channels of each band of the group, then one
// band's samples and cues at a time.
struct Scratch {
    std::vector<double> filtered[2 * bandsPerGroup];
    std::vector<float> leftBand, rightBand;
    std::vector<float> ild, itd, ic, power;

    Scratch()
        : leftBand(blockSamples), rightBand(blockSamples), ild(blockSamples), itd(blockSamples),
          ic(blockSamples), power(blockSamples) {
        for (std::vector<double>& f : filtered) f.resize(blockSamples);
    }
};

// The band signal of one channel from its filter's output.
void bandSignal(const BandState& band, EnvelopeFilter& envelope, double* work, std::int64_t n,
                float* out) {
    if (band.setup.envelope) envelope.apply(work, n);
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(work[i]);
}

// One band's block from its filtered channels.
void analyseBlock(BandState& band, const SelectionRule& rule, std::int64_t hop,
                  double* leftFiltered, double* rightFiltered, std::int64_t n, Scratch& s) {
    bandSignal(band, band.leftEnvelope, leftFiltered, n, s.leftBand.data());
    bandSignal(band, band.rightEnvelope, rightFiltered, n, s.rightBand.data());
    const CueSeries out{s.ild.data(), s.itd.data(), s.ic.data(), s.power.data(), 0};
    const std::int64_t m = band.stream.push(s.leftBand.data(), s.rightBand.data(), n, out);
    for (std::int64_t i = 0; i < m; ++i) {
        countValue(band.counter, rule, band.handedOut + i, s.ild[static_cast<std::size_t>(i)],
                   s.itd[static_cast<std::size_t>(i)], s.ic[static_cast<std::size_t>(i)]);
    }
    // The values at the hop, k = 0, hop, 2 hop, ...: found by stepping, not
    // by a remainder per value.
    BandSeries& series = band.series;
    const std::int64_t end = band.handedOut + m;
    for (; band.nextKept < end; band.nextKept += hop) {
        const auto u = static_cast<std::size_t>(band.nextKept - band.handedOut);
        series.ild.push_back(s.ild[u]);
        series.itd.push_back(s.itd[u]);
        series.ic.push_back(s.ic[u]);
        series.power.push_back(s.power[u]);
    }
    band.handedOut = end;
}

// One block of a group of count bands: every filter of the group at once,
// then each band's cues.
void analyseGroupBlock(BandState* const* group, std::int64_t count, const SelectionRule& rule,
                       std::int64_t hop, const float* left, const float* right, std::int64_t n,
                       Scratch& s) {
    GammatoneFilter* filters[2 * bandsPerGroup];
    const float* in[2 * bandsPerGroup];
    double* out[2 * bandsPerGroup];
    for (std::int64_t b = 0; b < count; ++b) {
        const auto u = static_cast<std::size_t>(2 * b);
        filters[u] = &group[b]->leftFilter;
        filters[u + 1] = &group[b]->rightFilter;
        in[u] = left;
        in[u + 1] = right;
        out[u] = s.filtered[u].data();
        out[u + 1] = s.filtered[u + 1].data();
    }
    filterGammatoneGroup(filters, in, out, static_cast<int>(2 * count), n);
    for (std::int64_t b = 0; b < count; ++b) {
        const auto u = static_cast<std::size_t>(2 * b);
        analyseBlock(*group[b], rule, hop, out[u], out[u + 1], n, s);
    }
}

}  // namespace

int availableCpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

std::vector<BandSetup> makeBandSetups(const std::vector<double>& cf, const CueParams& params,
                                      double envelopeAbove, double envelopeCutoff) {
    std::vector<BandSetup> bands;
    for (double f : cf) {
        BandSetup band;
        band.cf = f;
        band.envelope = envelopeAbove >= 0.0 && f >= envelopeAbove;
        band.envelopeCutoff = envelopeCutoff;
        band.params = params;
        bands.push_back(band);
    }
    return bands;
}

std::vector<float> bandSamples(const BandSetup& band, const float* channel, std::int64_t n) {
    GammatoneFilter filter(gammatoneCoefficients(band.cf, band.params.fs));
    EnvelopeFilter envelope(butterworthLowPass(band.envelopeCutoff, band.params.fs));
    std::vector<double> work(static_cast<std::size_t>(n));
    std::vector<float> out(static_cast<std::size_t>(n));
    filter.filter(channel, work.data(), n);
    if (band.envelope) envelope.apply(work.data(), n);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(work[i]);
    return out;
}

struct BandAnalysis::State {
    std::vector<std::unique_ptr<BandState>> bands;
    std::int64_t hop = 1;
    SelectionRule rule;
    std::int64_t pushed = 0;

    // The thread pool. A push is cut into blocks; a work item is one block
    // of one group of neighbouring bands (filtered side by side), and a
    // group's blocks go in order, one at a time. A thread takes the group
    // that is furthest behind among those not being worked on, so the
    // threads keep busy until the last blocks of the push, and no barrier
    // between blocks makes them wait for the slowest group. Groups are as
    // large as the processor's lanes allow (four bands with AVX-512, two
    // with AVX2) while there are at least as many groups as threads, and
    // smaller otherwise.
    std::int64_t groupSize = 1;
    std::vector<std::thread> workers;
    std::vector<Scratch> scratch;  // one per thread, [0] the caller's
    std::mutex mutex;
    std::condition_variable started;
    std::condition_variable progressed;  // a block finished
    std::condition_variable finished;    // every worker left the push
    std::uint64_t generation = 0;
    int activeWorkers = 0;
    bool stopping = false;
    const float* pushLeft = nullptr;
    const float* pushRight = nullptr;
    std::int64_t pushN = 0;
    std::int64_t blocksPerBand = 0;
    std::int64_t itemsLeft = 0;  // items not yet taken
    std::vector<std::int64_t> blocksDone;
    std::vector<char> groupBusy;
    std::exception_ptr failure;

    std::int64_t groupCount() const {
        return (static_cast<std::int64_t>(bands.size()) + groupSize - 1) / groupSize;
    }

    // The group to take next, or -1 when every group with blocks left is busy.
    std::int64_t nextGroup() const {
        std::int64_t best = -1;
        for (std::size_t b = 0; b < blocksDone.size(); ++b) {
            if (groupBusy[b] || blocksDone[b] >= blocksPerBand) continue;
            if (best < 0 || blocksDone[b] < blocksDone[static_cast<std::size_t>(best)]) {
                best = static_cast<std::int64_t>(b);
            }
        }
        return best;
    }

    // Takes and runs work items until none is left to take (the caller's
    // thread and the workers alike).
    void runItems(Scratch& s) {
        std::unique_lock<std::mutex> lock(mutex);
        while (itemsLeft > 0) {
            const std::int64_t b = nextGroup();
            if (b < 0) {
                progressed.wait(lock);
                continue;
            }
            const auto u = static_cast<std::size_t>(b);
            groupBusy[u] = 1;
            --itemsLeft;
            const std::int64_t start = blocksDone[u] * blockSamples;
            lock.unlock();
            try {
                const std::int64_t first = b * groupSize;
                const std::int64_t count =
                    std::min(groupSize, static_cast<std::int64_t>(bands.size()) - first);
                BandState* group[bandsPerGroup];
                for (std::int64_t g = 0; g < count; ++g) {
                    group[g] = bands[static_cast<std::size_t>(first + g)].get();
                }
                analyseGroupBlock(group, count, rule, hop, pushLeft + start, pushRight + start,
                                  std::min(blockSamples, pushN - start), s);
            } catch (...) {
                std::lock_guard<std::mutex> failed(mutex);
                if (!failure) failure = std::current_exception();
            }
            lock.lock();
            groupBusy[u] = 0;
            ++blocksDone[u];
            progressed.notify_all();
        }
    }

    void work(std::size_t w) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                started.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
            }
            runItems(scratch[w]);
            std::lock_guard<std::mutex> lock(mutex);
            if (--activeWorkers == 0) finished.notify_one();
        }
    }

    void runPush(const float* left, const float* right, std::int64_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLeft = left;
            pushRight = right;
            pushN = n;
            blocksPerBand = (n + blockSamples - 1) / blockSamples;
            itemsLeft = blocksPerBand * groupCount();
            blocksDone.assign(static_cast<std::size_t>(groupCount()), 0);
            groupBusy.assign(static_cast<std::size_t>(groupCount()), 0);
            activeWorkers = static_cast<int>(workers.size());
            ++generation;
        }
        started.notify_all();
        runItems(scratch[0]);
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return activeWorkers == 0; });
        if (failure) {
            std::exception_ptr f = failure;
            failure = nullptr;
            std::rethrow_exception(f);
        }
    }

    void stopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        started.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
    }
};

BandAnalysis::BandAnalysis(std::vector<BandSetup> bands, std::int64_t hop, int jobs,
                           const SelectionRule& rule)
    : state_(std::make_unique<State>()) {
    if (hop < 1) throw std::invalid_argument("the hop must be at least 1");
    if (bands.empty()) throw std::invalid_argument("no bands");
    if (jobs < 1) throw std::invalid_argument("jobs must be at least 1");
    const std::int32_t D = bands[0].params.maxitds;
    if (D < 0) throw std::invalid_argument("maxitds is negative");
    State& s = *state_;
    s.hop = hop;
    s.rule = rule;
    for (const BandSetup& band : bands) {
        if (band.params.maxitds != D) throw std::invalid_argument("bands differ in maxitds");
        if (band.params.fs <= 0) {
            throw std::invalid_argument("the sampling frequency must be positive");
        }
        if (!(band.cf > 0.0 && 2.0 * band.cf < band.params.fs)) {
            throw std::invalid_argument("a centre frequency lies outside 0..fs/2");
        }
        s.bands.push_back(std::make_unique<BandState>(band));
        startBandCounter(s.bands.back()->counter, band.params, band.warmup, rule);
    }
    const auto bandCount = static_cast<std::int64_t>(bands.size());
    for (std::int64_t g = std::max(1, gammatoneLaneWidth() / 2); g > 1; g /= 2) {
        if ((bandCount + g - 1) / g >= jobs) {
            s.groupSize = g;
            break;
        }
    }
    const int threads = static_cast<int>(std::min<std::int64_t>(jobs, s.groupCount()));
    s.scratch.resize(static_cast<std::size_t>(threads));
    try {
        for (int w = 1; w < threads; ++w) {
            s.workers.emplace_back([&s, w] { s.work(static_cast<std::size_t>(w)); });
        }
    } catch (...) {
        s.stopWorkers();
        throw;
    }
}

BandAnalysis::~BandAnalysis() { state_->stopWorkers(); }

void BandAnalysis::expectSamples(std::int64_t n) {
    const std::int64_t M = n - 2 * lagRange();
    if (M <= 0) return;
    const auto values = static_cast<std::size_t>((M + state_->hop - 1) / state_->hop);
    for (auto& band : state_->bands) {
        for (std::vector<float>* v :
             {&band->series.ild, &band->series.itd, &band->series.ic, &band->series.power}) {
            v->reserve(values);
        }
    }
}

void BandAnalysis::push(const float* left, const float* right, std::int64_t n) {
    if (n <= 0) return;
    state_->runPush(left, right, n);
    state_->pushed += n;
}

bool BandAnalysis::finish() {
    bool complete = true;
    for (auto& band : state_->bands) complete = band->stream.finish() && complete;
    return complete;
}

std::int64_t BandAnalysis::bandCount() const {
    return static_cast<std::int64_t>(state_->bands.size());
}
std::int64_t BandAnalysis::lagRange() const { return state_->bands[0]->setup.params.maxitds; }
std::int64_t BandAnalysis::hop() const { return state_->hop; }
std::int64_t BandAnalysis::samplesPushed() const { return state_->pushed; }
std::int64_t BandAnalysis::valuesPerBand() const { return state_->bands[0]->handedOut; }
const BandSetup& BandAnalysis::band(std::int64_t b) const {
    return state_->bands.at(static_cast<std::size_t>(b))->setup;
}
const BandSeries& BandAnalysis::series(std::int64_t b) const {
    return state_->bands.at(static_cast<std::size_t>(b))->series;
}
BandSeries BandAnalysis::takeSeries(std::int64_t b) {
    BandSeries out = std::move(state_->bands.at(static_cast<std::size_t>(b))->series);
    state_->bands.at(static_cast<std::size_t>(b))->series = BandSeries();
    return out;
}
const BandStatistics& BandAnalysis::statistics(std::int64_t b) const {
    return state_->bands.at(static_cast<std::size_t>(b))->counter.statistics;
}

}  // namespace vannorel
