#include "vannorel.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr int statusSuccess = 0;
constexpr int statusFailure = 1;

const char* const usageText =
    "Usage:\n"
    "  vannorel <fs> <maxild> <maxitds> <a> <a1> <a2> <fIn> <fOut>\n"
    "    fs      = sampling frequency [Hz]\n"
    "    maxild  = range of ild [dB]\n"
    "    maxitds = range of itd [samples]\n"
    "    a       = smoothing constant for ic computation\n"
    "    a1      = smoothing constant for ild computation\n"
    "    a2      = smoothing constant for itd computation\n"
    "    fIn     = input data file\n"
    "    fOut    = output data file\n"
    "\n";

int fail(const char* message) {
    std::fputs(message, stdout);
    std::fputs("\n", stdout);
    return statusFailure;
}

// An array of the working storage and the block it lies in, freed together.
struct FreeBlock {
    void* block = nullptr;
    void operator()(float*) const { std::free(block); }
};
using FloatArray = std::unique_ptr<float[], FreeBlock>;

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
// build in 4 KiB pages (D = 44): 2,000,000 samples per channel (48 MiB of
// storage) ran 1.1x faster in large pages, 5,000,000 (120 MiB) 1.4x slower,
// and a 20-minute file at 48 kHz (1.3 GiB) 1.6x slower, most of it system
// time. So only storage of at most largePageStorageLimit asks for them.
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

float* allocateLarge(std::size_t bytes, std::size_t stagger, void*& block) {
    const std::size_t used = stagger + bytes;
    const std::size_t rounded = (used + largePage - 1) / largePage * largePage;
    block = std::aligned_alloc(largePage, rounded);
    if (block == nullptr) return nullptr;
    madvise(block, used / largePage * largePage, MADV_HUGEPAGE);
    return reinterpret_cast<float*>(static_cast<char*>(block) + stagger);
}
#endif

// The largest working storage that asks for large pages.
constexpr std::uint64_t largePageStorageLimit = std::uint64_t{64} << 20;

// Storage for bytes; the i-th array of a run's storage is the one asked for,
// in large pages where they pay (see above).
float* allocateStorage(std::size_t bytes, int i, bool large, void*& block) {
#if defined(VANNOREL_FAULT_HOOKS)
    if (storageAllocatorForTests != nullptr) {
        block = storageAllocatorForTests(bytes);
        return static_cast<float*>(block);
    }
#endif
#if defined(__linux__)
    if (large && bytes >= 2 * largePage) {
        return allocateLarge(bytes, static_cast<std::size_t>(i) * largeArrayStagger, block);
    }
#else
    (void)i;
    (void)large;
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
    float* p = allocateStorage(bytes > 0 ? bytes : sizeof(float), i, large, block);
    if (p == nullptr) failed = true;
    return FloatArray(p, FreeBlock{block});
}

// All working storage of a run, created in one step before any sample is read.
struct WorkingStorage {
    FloatArray arrays[14];
};

// Creates the fourteen arrays in their fixed order and wires them into the
// banks, the signal and the series. Every request is made even after one has
// failed; false when any failed.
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
    for (int i = 0; i < 14; ++i) storage.arrays[i] = requestFloats(counts[i], i, large, failed);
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

}  // namespace

#if defined(VANNOREL_FAULT_HOOKS)
void* (*storageAllocatorForTests)(std::size_t bytes) = nullptr;
#endif

namespace {

// White space as the C library's "C" locale has it.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips leading white space and one sign; true when the sign was '-'.
bool skipSpaceAndSign(const char*& p) {
    while (isSpace(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    return negative;
}

bool isDigit(char c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Whether a number whose magnitude lies outside the single range (the digits
// and exponent at p, decimal or hexadecimal) is large rather than tiny: the
// position of its first nonzero digit plus its exponent, which is far from
// zero either way.
bool beyondLargest(const char* p, bool hex) {
    long order = 0;
    bool seenNonzero = false;
    bool afterPoint = false;
    for (;; ++p) {
        if (*p == '.' && !afterPoint) {
            afterPoint = true;
        } else if (isDigit(*p, hex)) {
            if (*p != '0') seenNonzero = true;
            if (!afterPoint && seenNonzero) ++order;
            if (afterPoint && !seenNonzero) --order;
        } else {
            break;
        }
    }
    if (hex) order *= 4;
    const char mark = hex ? 'p' : 'e';
    if (*p == mark || *p == mark - 32) {
        const char* q = p + 1;
        const bool negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        long exponent = 0;
        for (; *q >= '0' && *q <= '9'; ++q) {
            if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
        }
        order += negative ? -exponent : exponent;
    }
    return order > 0;
}

// The end of the number whose digits start at p: the digits with at most one
// point, then an exponent where its mark is followed by at most one sign and
// a digit ("2p+-7" is the number 2). Text without digits (inf, nan) is left
// whole to the conversion.
const char* endOfDigits(const char* p, const char* end, bool hex) {
    const char* q = p;
    bool digits = false;
    bool afterPoint = false;
    for (; q < end; ++q) {
        if (*q == '.' && !afterPoint) {
            afterPoint = true;
        } else if (isDigit(*q, hex)) {
            digits = true;
        } else {
            break;
        }
    }
    if (!digits) return end;
    const char mark = hex ? 'p' : 'e';
    if (q < end && (*q == mark || *q == mark - 32)) {
        const char* e = q + 1;
        if (e < end && (*e == '+' || *e == '-')) ++e;
        if (e < end && *e >= '0' && *e <= '9') {
            while (e < end && *e >= '0' && *e <= '9') ++e;
            return e;
        }
    }
    return q;
}

}  // namespace

bool readIntArgument(const char* text, std::int32_t& value) {
    const char* p = text;
    const bool negative = skipSpaceAndSign(p);
    std::uint64_t magnitude = 0;
    const auto read = std::from_chars(p, p + std::strlen(p), magnitude, 10);
    if (read.ec == std::errc::invalid_argument) return false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (read.ec != std::errc() || magnitude > limit) return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return true;
}

bool readFloatArgument(const char* text, float& value) {
    const char* p = text;
    const bool negative = skipSpaceAndSign(p);
    const char* const end = p + std::strlen(p);
    // "0x" starts a hexadecimal number when a hexadecimal digit follows
    // (after a point, perhaps); otherwise the number is the 0 before the x.
    const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
                     (isDigit(p[2], true) || (p[2] == '.' && isDigit(p[3], true)));
    if (hex) p += 2;
    if (*p == '+' || *p == '-') return false;  // one sign only
    float v = 0.0f;
    const auto read = std::from_chars(p, endOfDigits(p, end, hex), v,
                                      hex ? std::chars_format::hex : std::chars_format::general);
    if (read.ec == std::errc::invalid_argument) return false;
    if (read.ec == std::errc::result_out_of_range) {
        v = beyondLargest(p, hex) ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    value = negative ? -v : v;
    return true;
}

int runVannorel(int argc, const char* const* argv) {
    return runVannorelWith(runCueFrames, argc, argv);
}

int runVannorelWith(CueFrameRunner runFrames, int argc, const char* const* argv) {
    if (argc != 9) {
        std::fputs(usageText, stdout);
        return statusFailure;
    }

    CueParams params;
    const bool valid[6] = {
        readIntArgument(argv[1], params.fs),   readFloatArgument(argv[2], params.maxild),
        readIntArgument(argv[3], params.maxitds), readFloatArgument(argv[4], params.a),
        readFloatArgument(argv[5], params.a1), readFloatArgument(argv[6], params.a2)};
    const char* const names[6] = {"fs", "maxild", "maxitds", "a", "a1", "a2"};
    for (int i = 0; i < 6; ++i) {
        if (!valid[i]) {
            std::printf("Invalid value for %s: %s\n", names[i], argv[i + 1]);
            return statusFailure;
        }
    }
    params.fIn = argv[7];
    params.fOut = argv[8];

    OpenSampleFile input;
    switch (openSampleFile(params.fIn, input)) {
        case FileStatus::ok: break;
        case FileStatus::wrongLength: return fail("Input file has not a correct length!");
        default: return fail("Could not open input file!");
    }

    WorkingStorage storage;
    CueFrameState state;
    StereoSignal signal;
    CueSeries series;
    if (!createWorkingStorage(params.maxitds, input.N, storage, state, signal, series)) {
        std::fputs("Memory allocation problem!", stdout);
        return statusFailure;
    }

    if (readSampleFile(input, signal) != FileStatus::ok) {
        return fail("Could not read all input data!");
    }

    startCueFrames(state);
    zeroCueSeries(series);
    runFrames(params, signal, state, series);

    switch (writeCueFile(params.fOut, series)) {
        case FileStatus::ok: return statusSuccess;
        case FileStatus::cannotOpen: return fail("Could not open file for saving results!");
        default: return fail("Could not write all data! (1)");
    }
}
