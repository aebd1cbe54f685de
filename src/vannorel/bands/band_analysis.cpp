/*
 * Cuts each push of a two-channel recording into blocks and runs them through the bands on a small
 * thread pool, the caller's thread among them. The constructor checks the setups, links guided
 * bands to the band below, settles the group size and starts the workers; a push then returns only
 * once every worker has left it. One mutex guards the pool's bookkeeping. The bands' own states
 * are worked on outside it, which holds because a group has one thread at a time and the block
 * order keeps guides apart. The accessors take no lock, so they and finish belong between pushes,
 * not during one.
 */
#include "vannorel/bands/band_analysis.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>


#if defined(__linux__)
#include <sched.h>
#endif

#include "vannorel/bands/band_state.h"

namespace vannorel {

using namespace band_detail;


int availableCpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failing call, as where the kernel's mask is larger than cpu_set_t, falls through to the
    // portable count below.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown.
    return n > 0 ? static_cast<int>(n) : 1;
}

std::vector<BandSetup> makeBandSetups(const std::vector<double>& cf, const CueParams& params,
                                      double envelopeAbove, double envelopeCutoff) {
    std::vector<BandSetup> bands;
    for (double f : cf) {
        BandSetup band;
        band.cf = f;
        // With envelopeAbove = 1500, a band at 1499 Hz keeps its fine structure and one at 1500 Hz
        // is enveloped. The test for >= 0 comes first because a negative value would otherwise
        // select every band. Fields not set here keep BandSetup's defaults.
        band.envelope = envelopeAbove >= 0.0 && f >= envelopeAbove;
        band.envelopeCutoff = envelopeCutoff;
        band.params = params;
        bands.push_back(band);
    }
    return bands;
}

std::vector<float> envelopeSamples(const BandSetup& band, const float* channel, std::int64_t n) {
    GammatoneFilter filter(gammatoneCoefficients(band.cf, band.params.fs));
    AnalyticEnvelope envelope(band.envelopeMeanCutoff, band.params.fs);
    std::vector<double> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n));
    std::vector<float> out(static_cast<std::size_t>(n));
    filter.filterAnalytic(channel, re.data(), im.data(), n);
    // im is both an input and the output, so the imaginary part is gone after this call.
    envelope.apply(re.data(), im.data(), im.data(), n);
    toSingle(im.data(), out.data(), n);
    return out;
}

std::vector<float> bandSamples(const BandSetup& band, const float* channel, std::int64_t n) {
    GammatoneFilter filter(gammatoneCoefficients(band.cf, band.params.fs));
    EnvelopeFilter envelope(butterworthLowPass(band.envelopeCutoff, band.params.fs));
    std::vector<double> work(static_cast<std::size_t>(n));
    std::vector<float> out(static_cast<std::size_t>(n));
    filter.filter(channel, work.data(), n);
    if (band.envelope) envelope.apply(work.data(), n);
    // Filtering stays in double throughout; only the finished samples are rounded.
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
    // with AVX2) while there are at least twice as many groups as threads,
    // and smaller otherwise: bands differ in cost (one with both a fine
    // structure and an envelope runs two streams), and a thread left with
    // one costly group would keep the others waiting. A group whose first
    // band is guided by the last band of the group before it (band_cues.h)
    // takes block j only once that group has done it, and that group runs
    // at most two blocks ahead (the guides it keeps).
    std::int64_t groupSize = 1;
    std::vector<char> waitsForLower;  // per group
    std::vector<std::thread> workers;
    std::vector<Scratch> scratch;  // one per thread, [0] the caller's
    std::mutex mutex;
    std::condition_variable started;
    std::condition_variable progressed;  // a block finished
    std::condition_variable finished;    // every worker left the push
    // Counts the pushes. A worker compares it with the last one it saw, so a spurious wake-up
    // starts nothing and a thread that starts late still joins the push.
    std::uint64_t generation = 0;
    int activeWorkers = 0;
    bool stopping = false;
    const float* pushLeft = nullptr;
    const float* pushRight = nullptr;
    std::int64_t pushN = 0;
    std::int64_t blocksPerBand = 0;
    std::int64_t itemsLeft = 0;  // items not yet taken
    // Per group, blocks finished in this push; also the index of the group's next block, since a
    // group has only one block in work.
    std::vector<std::int64_t> blocksDone;
    std::vector<char> groupBusy;
    // The first exception of a push, kept for runPush to rethrow on the caller's thread.
    std::exception_ptr failure;

    std::int64_t groupCount() const {
        return (static_cast<std::int64_t>(bands.size()) + groupSize - 1) / groupSize;
    }

    // The group to take next, or -1 when every group with blocks left is busy.
    std::int64_t nextGroup() const {
        // Called with the mutex held. While items are left to take, -1 implies a busy group: the
        // lowest-numbered of the groups furthest behind passes both guide tests, so only being
        // busy can hold it back. Its thread will notify progressed, hence waiting on that cannot
        // hang.
        std::int64_t best = -1;
        for (std::size_t b = 0; b < blocksDone.size(); ++b) {
            if (groupBusy[b] || blocksDone[b] >= blocksPerBand) continue;
            if (waitsForLower[b] && blocksDone[b - 1] <= blocksDone[b]) continue;
            // The limit on running ahead. With blocksDone = {2, 0} and group 1 waiting for group
            // 0, group 0 is held back (2 >= 0 + 2) while group 1 may go (2 > 0); at {2, 1} both
            // may.
            if (b + 1 < blocksDone.size() && waitsForLower[b + 1] &&
                blocksDone[b] >= blocksDone[b + 1] + 2) {
                continue;
            }
            // The strict comparison gives ties to the lower group, the one a guided neighbour
            // would be waiting for.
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
                // The wait releases the mutex. The wake-up may find that another thread took the
                // last item, so the loop tests itemsLeft again.
                progressed.wait(lock);
                continue;
            }
            const auto u = static_cast<std::size_t>(b);
            // Marking the group busy and counting the item off happen under the same lock as the
            // choice, so no two threads get the same block.
            groupBusy[u] = 1;
            --itemsLeft;
            const std::int64_t start = blocksDone[u] * blockSamples;
            lock.unlock();
            try {
                const std::int64_t first = b * groupSize;
                // The last group may be short: ten bands in groups of four leave two for group 2.
                // The count must not exceed bandsPerGroup, the size of the array below.
                const std::int64_t count =
                    std::min(groupSize, static_cast<std::int64_t>(bands.size()) - first);
                BandState* group[bandsPerGroup];
                for (std::int64_t g = 0; g < count; ++g) {
                    group[g] = bands[static_cast<std::size_t>(first + g)].get();
                }
                analyseGroupBlock(group, count, rule, hop, pushLeft + start, pushRight + start,
                                  std::min(blockSamples, pushN - start), s);
            } catch (...) {
                // The mutex is free here, and this guard releases it again before lock.lock()
                // below. The failed block still counts as done, so groups waiting on this one go
                // on and the push comes to its end.
                std::lock_guard<std::mutex> failed(mutex);
                if (!failure) failure = std::current_exception();
            }
            lock.lock();
            groupBusy[u] = 0;
            ++blocksDone[u];
            // All waiters are woken, since one finished block can free this group, the one above
            // and the one below, or show that nothing is left.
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
                // Each worker must pass through every push once, even if no items remain for it,
                // because runPush counts all of them into activeWorkers.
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
            // Rounded up, so that a remainder gets a block of its own: two and a half blocks of
            // samples make 3, the last cut short in runItems.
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
        // The caller's arrays and the counters must outlive every worker's use of them; the next
        // push resets the counters.
        finished.wait(lock, [&] { return activeWorkers == 0; });
        if (failure) {
            std::exception_ptr f = failure;
            // Cleared before the rethrow, so that a later push does not report this failure again.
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
        // A worker looks at stopping only between pushes, so this must not be called while one
        // runs. Without workers it does nothing.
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
    if (rule.itdBinsPerLag < 1) throw std::invalid_argument("itdBinsPerLag must be at least 1");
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
        // Written as a negated condition so that a NaN centre frequency is refused too; the same
        // goes for the mean cut-off below.
        if (!(band.cf > 0.0 && 2.0 * band.cf < band.params.fs)) {
            throw std::invalid_argument("a centre frequency lies outside 0..fs/2");
        }
        if (!(band.envelopeMeanCutoff >= 0.0 && 2.0 * band.envelopeMeanCutoff < band.params.fs)) {
            throw std::invalid_argument("the envelope's mean cut-off lies outside 0..fs/2");
        }
        // s.bands still holds only the bands before this one, so back() is the band below and an
        // empty list means this is the first.
        if (band.guided && (s.bands.empty() || band.cues == BandCueSource::envelope ||
                            s.bands.back()->setup.cues == BandCueSource::envelope)) {
            throw std::invalid_argument(
                "a guided band needs the fine structure, and a band below with it");
        }
        s.bands.push_back(std::make_unique<BandState>(band, rule));
        startStatistics(*s.bands.back(), rule);
        if (band.guided) {
            // The new band is already in the list, so the one below is second from the end. The
            // pointer kept to it stays valid as the list grows, because the vector holds
            // unique_ptrs and the states themselves do not move.
            BandState& lower = *s.bands[s.bands.size() - 2];
            for (std::vector<float>& g : lower.guides) g.resize(blockSamples);
            s.bands.back()->lower = &lower;
        }
    }
    const auto bandCount = static_cast<std::int64_t>(bands.size());
    // Half the lane width is tried first, then halved until there are enough groups. With 20
    // bands, 4 jobs and 8 lanes, groups of 4 give 5, short of the 8 needed, while groups of 2 give
    // 10 and are taken. If nothing above 1 fits, groupSize stays 1.
    for (std::int64_t g = std::max(1, gammatoneLaneWidth() / 2); g > 1; g /= 2) {
        if ((bandCount + g - 1) / g >= 2 * static_cast<std::int64_t>(jobs)) {
            s.groupSize = g;
            break;
        }
    }
    s.waitsForLower.assign(static_cast<std::size_t>(s.groupCount()), 0);
    for (std::int64_t g = 1; g < s.groupCount(); ++g) {
        // Only a group's first band can depend on another group; group 0 never waits, as the first
        // band cannot be guided.
        s.waitsForLower[static_cast<std::size_t>(g)] =
            s.bands[static_cast<std::size_t>(g * s.groupSize)]->setup.guided ? 1 : 0;
    }
    const int threads = static_cast<int>(std::min<std::int64_t>(jobs, s.groupCount()));
    // Sized before any thread starts, since the workers hold references into this vector.
    s.scratch.resize(static_cast<std::size_t>(threads));
    try {
        for (int w = 1; w < threads; ++w) {
            s.workers.emplace_back([&s, w] { s.work(static_cast<std::size_t>(w)); });
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread would end the program, so the threads already started are joined here.
        s.stopWorkers();
        throw;
    }
}

BandAnalysis::~BandAnalysis() { state_->stopWorkers(); }

void BandAnalysis::expectSamples(std::int64_t n) {
    const std::int64_t M = n - 2 * lagRange();
    if (M <= 0) return;
    // Values k = 0, hop, 2 hop, ... below M, rounded up: n = 1000, D = 16 and hop = 10 give M =
    // 968 and 97 values, the last at k = 960.
    const auto values = static_cast<std::size_t>((M + state_->hop - 1) / state_->hop);
    for (auto& band : state_->bands) {
        BandSeries& series = band->series;
        for (std::vector<float>* v :
             {&series.ild, &series.itd, &series.ic, &series.power, &series.fineItd,
              &series.fineIc, &series.envelopeItd, &series.envelopeIc, &series.cueItd,
              &series.cueIc}) {
            v->reserve(values);
        }
        series.ambiguous.reserve(values);
    }
}

void BandAnalysis::push(const float* left, const float* right, std::int64_t n) {
    if (n <= 0) return;
    state_->runPush(left, right, n);
    // Reached only when the push succeeded; one that throws is not counted.
    state_->pushed += n;
}

bool BandAnalysis::finish() {
    bool complete = true;
    for (auto& band : state_->bands) {
        if (band->envelopeStream) band->envelopeStream->finish();
        // finish() stands before the && so that it runs for every band, even after one has
        // answered false. The envelope stream's answer does not enter the result.
        complete = band->stream.finish() && complete;
    }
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
    // A moved-from series has no guaranteed contents, so a new empty one replaces it. Room
    // reserved by expectSamples goes with the old one.
    state_->bands.at(static_cast<std::size_t>(b))->series = BandSeries();
    return out;
}
const BandStatistics& BandAnalysis::statistics(std::int64_t b) const {
    return state_->bands.at(static_cast<std::size_t>(b))->statistics;
}

}  // namespace vannorel
