// The two data files of a run, read into and written from the records of
// the analysis (analysis/signal_records.h).
//
// Sample file: N left samples followed by N right samples, raw IEEE 754
// single-precision values in the byte order of the host, no header.
// Cue file: four blocks of M single-precision values, in the order
// ild, itd, ic, power, host byte order, no header.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vannorel/analysis/signal_records.h"
#include "vannorel/files/file_replacement.h"

namespace vannorel {

// Outcome of a file operation; the run sequence turns each into its message.
enum class FileStatus {
    ok,
    cannotOpen,     // input: missing, unreadable or a directory; output: cannot be created
    wrongLength,    // input size not a multiple of 8 bytes, or not determinable
    shortRead,      // fewer values arrived than the size promised
    shortWrite,     // a block was written short, or the data did not reach the file at close
};

// An input stream opened and sized by openSampleFile.
struct OpenSampleFile {
    std::FILE* stream = nullptr;
    std::int64_t N = 0;         // samples per channel
    std::int64_t position = 0;  // of the stream, in bytes
};

// Opens fIn in binary mode, derives N from its size and leaves the stream at
// byte 0. On failure no stream is left open.
FileStatus openSampleFile(const char* fIn, OpenSampleFile& file);

// Reads the left block, then the right block, into signal (whose arrays hold
// file.N values each), then closes the stream.
FileStatus readSampleFile(OpenSampleFile& file, StereoSignal& signal);

// Reads samples start .. start + n - 1 of the left block into left and of
// the right block into right (0 <= start, start + n <= file.N), leaving the
// stream open. shortRead when either part could not be read whole.
FileStatus readSampleBlocks(OpenSampleFile& file, std::int64_t start, std::int64_t n, float* left,
                            float* right);

// Closes the stream of a sample file (the result of closing is not examined).
void closeSampleFile(OpenSampleFile& file);

// Sets every entry of the four series to +0.0.
void zeroCueSeries(CueSeries& series);

// Writes the four blocks to fOut. A regular fOut (or one that does not exist
// yet) is written under a new name beside it, NAME.partial-PID, which
// replaces fOut only once the whole file is written and closed: until then
// an earlier fOut, and the sample file when fIn names the same file, stay
// whole. On failure, and on SIGINT, SIGTERM or SIGHUP during the write, the
// new file is removed. A symbolic link keeps pointing at the file it names,
// which is the one replaced. A device or a FIFO, and a file whose folder
// cannot take a new one, are written in place. A closed pipe and a file-size
// limit are write failures, not signals that end the process.
FileStatus writeCueFile(const char* fOut, const CueSeries& series);

// A cue file written while its values are computed: a new file beside fOut
// (as writeCueFile writes it), in which each run of a series' values goes
// to its place in that series' block. It replaces fOut only when it is
// complete.
struct CueFileInParts {
    OutputFile out;
    std::int64_t M = 0;           // values per series
    std::int64_t written[4] = {};  // values of each series (ild, itd, ic, power) written so far
    std::int64_t position = 0;    // of the stream, in bytes
    bool failed = false;          // a write failed: nothing more is written
};

// Runs of values are best written in whole stretches of this many values
// (256 KiB) that end on a multiple of its size in the file: the system then
// keeps the file's pages in large pieces, which it fills, writes out and
// frees in far fewer steps than 4 KiB pages. That pays while the cue file
// is small; for a cue file of hundreds of MB, finding that many large
// pieces of free memory cost the system more than it saved (measured:
// 2 to 8 million values per series faster, 16 million even, 57.6 million
// up to 2x slower in its writes). So only a cue file of at most
// cueStretchFileLimit bytes is written in stretches; a larger one is
// written as its values come.
constexpr std::int64_t cueStretchValues = 65536;
constexpr std::int64_t cueStretchFileLimit = std::int64_t{64} << 20;

// Creates the new file for a cue file of M values per series. Returns
// replace when it is open; inPlace when fOut is not to be replaced but
// written in place (a device, a FIFO, a folder that cannot take a new file:
// nothing was opened or created, the whole cue file is then written by
// writeCueFile); cannotOpen and diskFull as writeCueFile reports them.
OutputPlan openCueFileInParts(const char* fOut, std::int64_t M, CueFileInParts& file);

// How many of the held next values of series block (0 ild, 1 itd, 2 ic,
// 3 power) to write now: as many as end on a stretch boundary in the file
// (possibly none); all held when last, or when the file is too large for
// stretches.
std::int64_t cueValuesDue(const CueFileInParts& file, int block, std::int64_t held, bool last);

// Writes the next n values of series block at their place; false (and
// nothing more written from then on) when a write fails.
bool writeSeriesValues(CueFileInParts& file, int block, const float* values, std::int64_t n);

// Closes the new file; when complete (all M values of every series written,
// every write succeeded) it replaces fOut, otherwise it is removed. ok or
// shortWrite.
FileStatus finishCueFile(CueFileInParts& file, bool complete);

#if defined(VANNOREL_FAULT_HOOKS)
// Fault-test builds only (never the shipped program): when set, called after
// each block of the cue file (0 to 3), or each run of values of a block,
// has been handed to the stream, so that a test can stop the process in the
// middle of the write.
extern void (*cueBlockWrittenForTests)(int block);
#endif

}  // namespace vannorel
