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

#if defined(__linux__)
#include <sched.h>
#endif

namespace vannorel {

namespace {

// Samples per channel that one band handles at a time: large enough that the
// threads meet rarely, small enough that the scratch stays in the caches.
// Pushes of many blocks keep every thread busy (see State).
constexpr std::int64_t blockSamples = 8192;

struct BandState {
    BandSetup setup;
    GammatoneFilter leftFilter;
    GammatoneFilter rightFilter;
    EnvelopeFilter leftEnvelope;
    EnvelopeFilter rightEnvelope;
    CueStream stream;
    BandSeries series;
    BandStatistics statistics;
    std::vector<float> itdOfLag;  // the ITD value of each lag index
    std::int64_t handedOut = 0;
    float previousIc = 0.0f;

    explicit BandState(const BandSetup& band)
        : setup(band),
          leftFilter(gammatoneCoefficients(band.cf, band.params.fs)),
          rightFilter(gammatoneCoefficients(band.cf, band.params.fs)),
          leftEnvelope(butterworthLowPass(band.envelopeCutoff, band.params.fs)),
          rightEnvelope(butterworthLowPass(band.envelopeCutoff, band.params.fs)),
          stream(band.params) {}
};

// One thread's working arrays for one band and one block.
struct Scratch {
    std::vector<double> left, right;
    std::vector<float> leftBand, rightBand;
    std::vector<float> ild, itd, ic, power;

    Scratch()
        : left(blockSamples), right(blockSamples), leftBand(blockSamples),
          rightBand(blockSamples), ild(blockSamples), itd(blockSamples), ic(blockSamples),
          power(blockSamples) {}
};

void startStatistics(BandState& band, const SelectionRule& rule) {
    const std::int64_t D = band.setup.params.maxitds;
    BandStatistics& s = band.statistics;
    s.itdCounts.assign(static_cast<std::size_t>(2 * D + 1), 0);
    const double limit = std::fabs(static_cast<double>(band.setup.params.maxild));
    const std::int64_t fine = std::max<std::int64_t>(1, rule.ildFineBins);
    s.ildCounts.assign(static_cast<std::size_t>(fine + 2), 0);
    s.ildLimit = limit;
    s.ildBinWidth = limit > 0.0 ? 2.0 * limit / static_cast<double>(fine) : 1.0;
    band.itdOfLag.resize(static_cast<std::size_t>(2 * D + 1));
    for (std::int64_t j = 0; j <= 2 * D; ++j) {
        band.itdOfLag[static_cast<std::size_t>(j)] = lagToItd(j, D, band.setup.params.fs);
    }
}

// The lag index whose ITD is itd, or -1.
std::int64_t lagOfItd(const BandState& band, float itd) {
    const std::int64_t D = band.setup.params.maxitds;
    const double guess = std::nearbyint(static_cast<double>(itd) * band.setup.params.fs / 1000.0);
    if (guess >= static_cast<double>(-D) && guess <= static_cast<double>(D)) {
        const auto j = static_cast<std::int64_t>(guess) + D;
        if (band.itdOfLag[static_cast<std::size_t>(j)] == itd) return j;
    }
    for (std::size_t j = 0; j < band.itdOfLag.size(); ++j) {
        if (band.itdOfLag[j] == itd) return static_cast<std::int64_t>(j);
    }
    return -1;
}

void count(BandState& band, const SelectionRule& rule, std::int64_t k, float ild, float itd,
           float ic) {
    const float previous = band.previousIc;
    band.previousIc = ic;
    if (k < band.setup.warmup) return;
    BandStatistics& s = band.statistics;
    ++s.values;
    if (!(ic > rule.icThreshold)) return;
    if (rule.rising && !(k > 0 && ic > previous)) return;
    ++s.coherent;
    const std::int64_t lag = lagOfItd(band, itd);
    if (lag >= 0) ++s.itdCounts[static_cast<std::size_t>(lag)];
    if (std::isnan(ild)) {
        ++s.ildNan;
        return;
    }
    const auto fine = static_cast<std::int64_t>(s.ildCounts.size()) - 2;
    const double value = static_cast<double>(ild);
    std::int64_t bin = 0;
    if (value >= s.ildLimit) {
        bin = fine + 1;
    } else if (value > -s.ildLimit) {
        const double scale = 1.0 / s.ildBinWidth;
        const auto index = static_cast<std::int64_t>(value * scale + s.ildLimit * scale + 1.0);
        bin = std::min(fine, std::max<std::int64_t>(1, index));
    }
    ++s.ildCounts[static_cast<std::size_t>(bin)];
}

void bandSignal(BandState& band, GammatoneFilter& filter, EnvelopeFilter& envelope,
                const float* in, std::int64_t n, double* work, float* out) {
    filter.filter(in, work, n);
    if (band.setup.envelope) envelope.apply(work, n);
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(work[i]);
}

void analyseBlock(BandState& band, const SelectionRule& rule, std::int64_t hop,
                  const float* left, const float* right, std::int64_t n, Scratch& s) {
    bandSignal(band, band.leftFilter, band.leftEnvelope, left, n, s.left.data(),
               s.leftBand.data());
    bandSignal(band, band.rightFilter, band.rightEnvelope, right, n, s.right.data(),
               s.rightBand.data());
    const CueSeries out{s.ild.data(), s.itd.data(), s.ic.data(), s.power.data(), 0};
    const std::int64_t m = band.stream.push(s.leftBand.data(), s.rightBand.data(), n, out);
    BandSeries& series = band.series;
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t k = band.handedOut + i;
        const auto u = static_cast<std::size_t>(i);
        count(band, rule, k, s.ild[u], s.itd[u], s.ic[u]);
        if (k % hop == 0) {
            series.ild.push_back(s.ild[u]);
            series.itd.push_back(s.itd[u]);
            series.ic.push_back(s.ic[u]);
            series.power.push_back(s.power[u]);
        }
    }
    band.handedOut += m;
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
    // of one band, and a band's blocks go in order, one at a time. A thread
    // takes the band that is furthest behind among those not being worked
    // on, so the threads keep busy until the last blocks of the push, and
    // no barrier between blocks makes them wait for the slowest band.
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
    std::vector<char> bandBusy;
    std::exception_ptr failure;

    // The band to take next, or -1 when every band with blocks left is busy.
    std::int64_t nextBand() const {
        std::int64_t best = -1;
        for (std::size_t b = 0; b < bands.size(); ++b) {
            if (bandBusy[b] || blocksDone[b] >= blocksPerBand) continue;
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
            const std::int64_t b = nextBand();
            if (b < 0) {
                progressed.wait(lock);
                continue;
            }
            const auto u = static_cast<std::size_t>(b);
            bandBusy[u] = 1;
            --itemsLeft;
            const std::int64_t start = blocksDone[u] * blockSamples;
            lock.unlock();
            try {
                analyseBlock(*bands[u], rule, hop, pushLeft + start, pushRight + start,
                             std::min(blockSamples, pushN - start), s);
            } catch (...) {
                std::lock_guard<std::mutex> failed(mutex);
                if (!failure) failure = std::current_exception();
            }
            lock.lock();
            bandBusy[u] = 0;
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
            itemsLeft = blocksPerBand * static_cast<std::int64_t>(bands.size());
            blocksDone.assign(bands.size(), 0);
            bandBusy.assign(bands.size(), 0);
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
        startStatistics(*s.bands.back(), rule);
    }
    const int threads =
        static_cast<int>(std::min<std::int64_t>(jobs, static_cast<std::int64_t>(bands.size())));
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
    return state_->bands.at(static_cast<std::size_t>(b))->statistics;
}

}  // namespace vannorel
