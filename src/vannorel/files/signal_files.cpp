/*
 * Reads a run's stereo sample file and writes its cue file, both as headerless blocks of floats.
 * Input goes through openSampleFile, which sizes the file, then either readSampleFile, which takes
 * everything and closes the stream, or repeated readSampleBlocks calls ended by closeSampleFile.
 * Output goes either through writeCueFile, from finished arrays, or through openCueFileInParts,
 * writeSeriesValues and finishCueFile while values are still being computed. Both output routes
 * leave creating, replacing and removing files to openOutputFile and closeOutputFile. The tracked
 * byte positions let consecutive reads or writes go without a seek.
 */
#include "vannorel/files/signal_files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include "vannorel/files/file_replacement.h"

namespace vannorel {

namespace {

// 64-bit file positions on every target.
#if defined(_WIN32)
int seekTo(std::FILE* f, std::int64_t offset, int origin) { return _fseeki64(f, offset, origin); }
std::int64_t tellPosition(std::FILE* f) { return _ftelli64(f); }
using StatRecord = struct _stat64;
int statDescriptor(std::FILE* f, StatRecord& st) { return _fstat64(_fileno(f), &st); }
#else
// A narrower off_t would make the cast in seekTo cut off large offsets without an error.
static_assert(sizeof(off_t) >= 8, "sample files need 64-bit file positions");
int seekTo(std::FILE* f, std::int64_t offset, int origin) {
    return fseeko(f, static_cast<off_t>(offset), origin);
}
std::int64_t tellPosition(std::FILE* f) { return static_cast<std::int64_t>(ftello(f)); }
using StatRecord = struct stat;
int statDescriptor(std::FILE* f, StatRecord& st) { return fstat(fileno(f), &st); }
#endif

// On POSIX systems fopen can open a directory for reading and only the reads then fail, so the
// open stream itself is examined.
bool isDirectory(std::FILE* f) {
    StatRecord st{};
    return statDescriptor(f, st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// A count of 0 succeeds, so an empty block is not a short read.
bool readBlock(std::FILE* f, float* values, std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    return std::fread(values, sizeof(float), n, f) == n;
}

bool writeBlock(std::FILE* f, const float* values, std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    return std::fwrite(values, sizeof(float), n, f) == n;
}

// The four blocks in their order: ild, itd, ic, power.
bool writeCueBlocks(std::FILE* f, const CueSeries& series) {
    const float* const blocks[4] = {series.ild, series.itd, series.ic, series.power};
    for (int b = 0; b < 4; ++b) {
        if (!writeBlock(f, blocks[b], series.M)) return false;
#if defined(VANNOREL_FAULT_HOOKS)
        if (cueBlockWrittenForTests != nullptr) cueBlockWrittenForTests(b);
#endif
    }
    return true;
}

}  // namespace

#if defined(VANNOREL_FAULT_HOOKS)
void (*cueBlockWrittenForTests)(int block) = nullptr;
#endif

FileStatus openSampleFile(const char* fIn, OpenSampleFile& file) {
    std::FILE* f = std::fopen(fIn, "rb");
    if (f == nullptr) return FileStatus::cannotOpen;
    if (isDirectory(f)) {
        std::fclose(f);
        return FileStatus::cannotOpen;
    }
    seekTo(f, 0, SEEK_END);
    const std::int64_t size = tellPosition(f);  // -1 when the stream cannot be positioned
    seekTo(f, 0, SEEK_SET);
    // Both channels together take 8 bytes per sample: 24 bytes give N = 3, while 20 leave a
    // remainder of 4 and are refused. A size of -1 has all low bits set, so it is refused here
    // too; an empty file passes with N = 0.
    if ((size & 7) != 0) {
        std::fclose(f);
        return FileStatus::wrongLength;
    }
    file.stream = f;
    file.N = size / 8;
    file.position = 0;
    return FileStatus::ok;
}

FileStatus readSampleBlocks(OpenSampleFile& file, std::int64_t start, std::int64_t n, float* left,
                            float* right) {
    // Byte offsets: the right block begins after N floats, so N = 100 and start = 10 give 40 and
    // 440.
    const std::int64_t at[2] = {4 * start, 4 * (file.N + start)};
    float* const into[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        // Positioning drops what the stream has buffered: only when needed.
        if (file.position != at[c] && seekTo(file.stream, at[c], SEEK_SET) != 0) {
            return FileStatus::shortRead;
        }
        file.position = at[c];
        if (!readBlock(file.stream, into[c], n)) return FileStatus::shortRead;
        file.position += 4 * n;
    }
    return FileStatus::ok;
}

void closeSampleFile(OpenSampleFile& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
}

// Needs the stream still at byte 0, as openSampleFile leaves it, since nothing is positioned here.
// The stream is closed and cleared on failure too, so a later closeSampleFile does nothing.
FileStatus readSampleFile(OpenSampleFile& file, StereoSignal& signal) {
    const bool complete = readBlock(file.stream, signal.left, file.N) &&
                          readBlock(file.stream, signal.right, file.N);
    std::fclose(file.stream);
    file.stream = nullptr;
    return complete ? FileStatus::ok : FileStatus::shortRead;
}

void zeroCueSeries(CueSeries& series) {
    for (std::int64_t k = 0; k < series.M; ++k) {
        series.ild[k] = 0.0f;
        series.itd[k] = 0.0f;
        series.ic[k] = 0.0f;
        series.power[k] = 0.0f;
    }
}

FileStatus writeCueFile(const char* fOut, const CueSeries& series) {
    // A second attempt, in place, only when the system refused to move the
    // complete new file onto fOut.
    for (const OutputWays ways : {OutputWays::either, OutputWays::inPlaceOnly}) {
        OutputFile out;
        switch (openOutputFile(fOut, ways, out)) {
            case OutputPlan::cannotOpen: return FileStatus::cannotOpen;
            case OutputPlan::diskFull: return FileStatus::shortWrite;
            default: break;
        }
        const bool written = writeCueBlocks(out.stream, series);
        // The close decides the result, because fwrite may have left data in the stream's buffer
        // that fails only when flushed.
        switch (closeOutputFile(out, written)) {
            case OutputOutcome::written: return FileStatus::ok;
            case OutputOutcome::failed: return FileStatus::shortWrite;
            case OutputOutcome::renameRefused: break;
        }
    }
    return FileStatus::shortWrite;
}

OutputPlan openCueFileInParts(const char* fOut, std::int64_t M, CueFileInParts& file) {
    file = CueFileInParts{};
    file.M = M;
    const OutputPlan plan = openOutputFile(fOut, OutputWays::replaceOnly, file.out);
    // Should the system refuse to move the complete file onto fOut, it is
    // copied there: writeCueFile would write the same bytes in place.
    file.out.copyWhenRefused = true;
    // Every run of values goes straight to the file in one write, a run
    // that ends on a stretch boundary without a buffered tail written after it.
    if (plan == OutputPlan::replace) std::setvbuf(file.out.stream, nullptr, _IONBF, 0);
    return plan;
}

std::int64_t cueValuesDue(const CueFileInParts& file, int block, std::int64_t held, bool last) {
    // Four series of 4-byte floats make 16 bytes per value of M, so the limit is reached at M =
    // 4194304.
    if (last || file.M > cueStretchFileLimit / 16) return held;
    const std::int64_t next = block * file.M + file.written[block];  // in values from the file's start
    // Rounds the end of the held run down to a stretch boundary. With M = 100000, block 1, nothing
    // written and 50000 held, next is 100000 and end is 131072, so 31072 values are due. With
    // 20000 held, end falls to 65536, before next, and none are due.
    const std::int64_t end = (next + held) / cueStretchValues * cueStretchValues;
    return end > next ? end - next : 0;
}

bool writeSeriesValues(CueFileInParts& file, int block, const float* values, std::int64_t n) {
    if (file.failed) return false;
    if (n == 0) return true;
    // With M = 1000, block 2 and 300 values already written, the run starts at value 2300, byte
    // 9200.
    const std::int64_t at = 4 * (block * file.M + file.written[block]);
    // Positioned only when the run does not follow on from the last one.
    if ((file.position != at && seekTo(file.out.stream, at, SEEK_SET) != 0) ||
        !writeBlock(file.out.stream, values, n)) {
        // After a failure the stream's real position is unknown, so position and written stay as
        // they were and later calls stop at the flag.
        file.failed = true;
        return false;
    }
    file.position = at + 4 * n;
    file.written[block] += n;
#if defined(VANNOREL_FAULT_HOOKS)
    if (cueBlockWrittenForTests != nullptr) cueBlockWrittenForTests(block);
#endif
    return true;
}

FileStatus finishCueFile(CueFileInParts& file, bool complete) {
    bool whole = complete && !file.failed;
    // The counts catch a series left incomplete even when no write failed: seeking past its
    // missing values to a later block would leave a gap in a file that otherwise looks full
    // length.
    for (const std::int64_t written : file.written) whole = whole && written == file.M;
    // Called for incomplete files as well, since closing is what removes the new file.
    return closeOutputFile(file.out, whole) == OutputOutcome::written ? FileStatus::ok
                                                                      : FileStatus::shortWrite;
}

}  // namespace vannorel
