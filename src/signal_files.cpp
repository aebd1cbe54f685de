#include "signal_files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

namespace {

// 64-bit file positions on every target.
#if defined(_WIN32)
int seekTo(std::FILE* f, std::int64_t offset, int origin) { return _fseeki64(f, offset, origin); }
std::int64_t tellPosition(std::FILE* f) { return _ftelli64(f); }
using StatRecord = struct _stat64;
int statDescriptor(std::FILE* f, StatRecord& st) { return _fstat64(_fileno(f), &st); }
int statPath(const char* path, StatRecord& st) { return _stat64(path, &st); }
std::string linkTarget(const char* path) { return path; }
#else
static_assert(sizeof(off_t) >= 8, "sample files need 64-bit file positions");
int seekTo(std::FILE* f, std::int64_t offset, int origin) {
    return fseeko(f, static_cast<off_t>(offset), origin);
}
std::int64_t tellPosition(std::FILE* f) { return static_cast<std::int64_t>(ftello(f)); }
using StatRecord = struct stat;
int statDescriptor(std::FILE* f, StatRecord& st) { return fstat(fileno(f), &st); }
int statPath(const char* path, StatRecord& st) { return stat(path, &st); }
// The file that path names through any symbolic links (path itself when it
// cannot be resolved).
std::string linkTarget(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}
#endif

bool isDirectory(std::FILE* f) {
    StatRecord st{};
    return statDescriptor(f, st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool isRegularFile(const char* path) {
    StatRecord st{};
    return statPath(path, st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

bool readBlock(std::FILE* f, float* values, std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    return std::fread(values, sizeof(float), n, f) == n;
}

bool writeBlock(std::FILE* f, const float* values, std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    return std::fwrite(values, sizeof(float), n, f) == n;
}

// A result that did not reach the disk whole must not stay there looking like
// one. Devices and other special files are left alone. When fOut is a
// symbolic link, the partial data lie in the file it names: that file goes,
// not the link.
FileStatus discardPartialCueFile(const char* fOut) {
    const std::string written = linkTarget(fOut);
    if (isRegularFile(written.c_str())) std::remove(written.c_str());
    return FileStatus::shortWrite;
}

}  // namespace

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
    if ((size & 7) != 0) {
        std::fclose(f);
        return FileStatus::wrongLength;
    }
    file.stream = f;
    file.N = size / 8;
    return FileStatus::ok;
}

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
    std::FILE* f = std::fopen(fOut, "wb");
    if (f == nullptr) return FileStatus::cannotOpen;
    const bool written = writeBlock(f, series.ild, series.M) &&
                         writeBlock(f, series.itd, series.M) &&
                         writeBlock(f, series.ic, series.M) &&
                         writeBlock(f, series.power, series.M);
    // The last data reaches the file only when the stream is flushed: a full
    // disk can show itself here and nowhere else.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return discardPartialCueFile(fOut);
    return FileStatus::ok;
}
