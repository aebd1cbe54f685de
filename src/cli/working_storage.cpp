#include "cli/working_storage.h"

#include <cstdlib>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vannorel {

#if defined(VANNOREL_FAULT_HOOKS)
void* (*storageAllocatorForTests)(std::size_t bytes) = nullptr;
#endif

void FreeBlock::operator()(float*) const { std::free(block); }

namespace {

#if defined(__linux__)
// The channels and the series are tens of MiB, and a run touches every page
// of them once; in 4 KiB pages that is one page fault per 4 KiB, a tenth of
// a short run. So arrays of a few MiB lie in blocks that start on a 2 MiB
// boundary and ask for large pages, which the system grants where it can.
// Only whole large pages up to the array's end are asked for, so no memory
// beyond the array is touched.
//
// Large pages pay only while the storage is small: the system has to find
// (and often first compact) 2 MiB of free memory for each, and a run that
// follows other programs finds little of it. Measured in alternation with a
// build in 4 KiB pages (D = 44, a loaded machine): 2,000,000 samples per
// channel (48 MiB of storage) ran up to 1.15x faster in large pages in most
// sets (slower in one), 5,000,000 (120 MiB) 1.4x slower, and a 20-minute
// file at 48 kHz (1.3 GiB) 1.4x to 1.8x slower, most of it system time. So
// only storage of at most largePageStorageLimit asks for them.
//
// Only a run that holds the whole signal (its cue file written in place)
// fills the storage; a run that writes a new cue file touches only the
// start of the channels and of the series, where its parts lie. There the
// large pages do not help, and after another program they cost: on
// 2,000,000 samples (D = 5, medians of 12 runs in alternation,
// bench/run_after_memory_use.sh) a run alone
// took 0.091 s with them and 0.091 s without, but a run right after a
// program that had touched 1.5 GiB 0.126 s with them and 0.100 s without:
// the system compacts memory for each 2 MiB page of the few the run
// touches. A run written in place ran 1.17x faster in them. So the storage's blocks
// are laid out for large pages, but only a run that fills them asks for
// them (askForLargePages).
//
// Each such array starts a different distance into its block (4160 bytes
// more for each array of the storage): arrays that all start on a 2 MiB
// boundary share their cache sets at every index, and the frame loop reads
// both channels and writes the series at nearly the same index. (Measured
// in alternation with a build in 4 KiB pages, 15 runs each on a shared
// machine: without the stagger 11 % slower, with it 11 % faster; in later
// sets large pages stayed 1 to 9 % faster.)
constexpr std::size_t largePage = std::size_t{2} << 20;
constexpr std::size_t largeArrayStagger = 4096 + 64;

float* allocateLarge(std::size_t bytes, std::size_t stagger, void*& block,
                     std::size_t& largeBytes) {
    const std::size_t used = stagger + bytes;
    const std::size_t rounded = (used + largePage - 1) / largePage * largePage;
    block = std::aligned_alloc(largePage, rounded);
    if (block == nullptr) return nullptr;
    largeBytes = used / largePage * largePage;
    return reinterpret_cast<float*>(static_cast<char*>(block) + stagger);
}
#endif

// The largest working storage that asks for large pages.
constexpr std::uint64_t largePageStorageLimit = std::uint64_t{64} << 20;

// Storage for bytes; the i-th array of a run's storage is the one asked for,
// in large pages where they pay (see above).
float* allocateStorage(std::size_t bytes, int i, bool large, void*& block,
                       std::size_t& largeBytes) {
#if defined(VANNOREL_FAULT_HOOKS)
    if (storageAllocatorForTests != nullptr) {
        block = storageAllocatorForTests(bytes);
        return static_cast<float*>(block);
    }
#endif
#if defined(__linux__)
    if (large && bytes >= 2 * largePage) {
        return allocateLarge(bytes, static_cast<std::size_t>(i) * largeArrayStagger, block,
                             largeBytes);
    }
#else
    (void)i;
    (void)large;
    (void)largeBytes;
#endif
    block = std::malloc(bytes);
    return static_cast<float*>(block);
}

// One storage request. A negative count, or one too large to be represented
// in bytes, is a failed request; zero values give a valid empty array.
FloatArray requestFloats(std::int64_t count, int i, bool large, bool& failed) {
    if (count < 0 ||
        static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        failed = true;
        return FloatArray();
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(float);
    void* block = nullptr;
    std::size_t largeBytes = 0;
    float* p = allocateStorage(bytes > 0 ? bytes : sizeof(float), i, large, block, largeBytes);
    if (p == nullptr) failed = true;
    return FloatArray(p, FreeBlock{block, largeBytes});
}

}  // namespace

bool createWorkingStorage(std::int64_t D, std::int64_t N, WorkingStorage& storage,
                          CueFrameState& state, StereoSignal& signal, CueSeries& series) {
    const std::int64_t K = 2 * D + 1;
    const std::int64_t M = N - 2 * D;
    const std::int64_t counts[14] = {K, K, K, K, K, K, K, K, N, N, M, M, M, M};
    // The whole storage in bytes (K and N are far below 2^59: no overflow).
    std::uint64_t total = 0;
    for (std::int64_t count : counts) {
        if (count > 0) total += static_cast<std::uint64_t>(count) * sizeof(float);
    }
    const bool large = total <= largePageStorageLimit;
    bool failed = false;
    for (int i = 0; i < 14; ++i) {
        storage.arrays[i] = requestFloats(counts[i], i, large, failed);
    }
    if (failed) return false;

    auto at = [&storage](int i) { return storage.arrays[i].get(); };
    state.icBank = CorrelationBank{D, at(0), at(1), at(2)};
    state.itdBank = CorrelationBank{D, at(3), at(4), at(5)};
    state.levelBank = LevelBank{D, at(6), at(7)};
    signal = StereoSignal{at(8), at(9), N};
    series.ic = at(10);
    series.power = at(11);
    series.ild = at(12);
    series.itd = at(13);
    series.M = M;
    return true;
}

void askForLargePages(const WorkingStorage& storage) {
#if defined(__linux__)
    for (const FloatArray& array : storage.arrays) {
        const FreeBlock& block = array.get_deleter();
        if (block.largeBytes > 0) madvise(block.block, block.largeBytes, MADV_HUGEPAGE);
    }
#else
    (void)storage;
#endif
}

}  // namespace vannorel
