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
    std::int64_t N = 0;  // samples per channel
};

// Opens fIn in binary mode, derives N from its size and leaves the stream at
// byte 0. On failure no stream is left open.
FileStatus openSampleFile(const char* fIn, OpenSampleFile& file);

// Reads the left block, then the right block, into signal (whose arrays hold
// file.N values each), then closes the stream.
FileStatus readSampleFile(OpenSampleFile& file, StereoSignal& signal);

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

#if defined(VANNOREL_FAULT_HOOKS)
// Fault-test builds only (never the shipped program): when set, called after
// each block of the cue file (0 to 3) has been handed to the stream, so
// that a test can stop the process in the middle of the write.
extern void (*cueBlockWrittenForTests)(int block);
#endif

}  // namespace vannorel
