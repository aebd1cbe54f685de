#include "vannorel/files/file_replacement.h"

#include "vannorel/files/file_copy.h"
#include "vannorel/files/new_file_signals.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vannorel {

namespace {

#if defined(_WIN32)
using StatRecord = struct _stat64;
int statPath(const char* path, StatRecord& st) { return _stat64(path, &st); }
int processId() { return _getpid(); }
int createExclusive(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
std::FILE* streamOn(int fd) { return _fdopen(fd, "wb"); }
void closeDescriptor(int fd) { _close(fd); }
bool isPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }
#else
using StatRecord = struct stat;
int statPath(const char* path, StatRecord& st) { return stat(path, &st); }
int processId() { return static_cast<int>(getpid()); }
// A new file gets the mode any program's new file gets: 0666 less the umask.
int createExclusive(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
}
std::FILE* streamOn(int fd) { return fdopen(fd, "wb"); }
void closeDescriptor(int fd) { close(fd); }
bool isPathSeparator(char c) { return c == '/'; }
#endif

bool isRegular(const StatRecord& st) { return (st.st_mode & S_IFMT) == S_IFREG; }

bool isNoSpace(int error) {
#if defined(EDQUOT)
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

// Where the output goes.

struct Destination {
    std::string path;      // the output's name with its symbolic links followed
    bool known = false;    // false: not followed (a loop, a link into /proc, an error)
    bool exists = false;
    StatRecord st{};       // when it exists
};

#if !defined(_WIN32)
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows the symbolic links of path's last component, as the system would
// on open, to the file they name (which need not exist). A link in /proc
// (/dev/stdout, /dev/fd/N) stands for a file already open, which has no
// name to replace: such a destination is left unknown.
Destination findDestination(const char* path) {
    Destination d;
    d.path = path;
    for (int hops = 0; hops <= 40; ++hops) {
        if (lstat(d.path.c_str(), &d.st) != 0) {
            d.known = errno == ENOENT;
            return d;
        }
        if (!S_ISLNK(d.st.st_mode)) {
            d.known = d.exists = true;
            return d;
        }
        if (d.path.compare(0, 6, "/proc/") == 0) return d;
        std::string link(4096, '\0');
        const ssize_t n = readlink(d.path.c_str(), &link[0], link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return d;
        link.resize(static_cast<std::size_t>(n));
        d.path = link[0] == '/' ? link : folderOf(d.path) + link;
    }
    return d;  // a loop of links
}

// The same file as path names through the system's own lookup.
bool sameFile(const char* path, const Destination& d) {
    StatRecord st{};
    if (statPath(path, st) != 0) return !d.exists && errno == ENOENT;
    return d.exists && st.st_dev == d.st.st_dev && st.st_ino == d.st.st_ino;
}

bool canOpenForWriting(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A replaced file keeps its permissions and, where the system allows, its
// owner and group, as it would have when truncated in place.
void keepOwnerAndMode(int fd, const StatRecord& st) {
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Another user's file that this user may write: the new file stays this user's.
        }
    }
    fchmod(fd, st.st_mode & 0777);
}

// Moves the new file onto the destination; errno is set when false.
//
// Cost: the earlier file's blocks are freed either way (at the open when
// truncating, here when replacing). A plain rename onto an existing file
// also makes ext4 start writing the new file out first, and the freeing
// then runs beside that I/O, a few ms slower. Swapping the two names
// (RENAME_EXCHANGE, as atomic for a reader of the destination) and then
// removing the earlier file under the new file's old name frees the blocks
// with no I/O in flight; startWritingOut then starts the write-out, as the
// filesystem does for a file truncated and written again.
bool moveOnto(const std::string& from, const std::string& to, bool earlierExists) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (earlierExists && renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        unlink(from.c_str());  // the earlier file, now under the new file's name
        return true;
    }
#else
    (void)earlierExists;
#endif
    return rename(from.c_str(), to.c_str()) == 0;
}

// A second descriptor of the new file, open past its stream's close.
int keepDescriptor(std::FILE* stream) { return dup(fileno(stream)); }

// Starts writing a replaced file's data to the disk without waiting for it,
// so that a crash soon after the run finds the new data there about as soon
// as it would have found a file truncated and written in place.
void startWritingOut(int fd) {
#if defined(__linux__)
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}
bool refusedForThisFile() { return !isNoSpace(errno) && errno != EIO; }
#else
Destination findDestination(const char* path) {
    Destination d;
    d.path = path;
    d.known = true;
    d.exists = statPath(path, d.st) == 0;
    return d;
}
bool sameFile(const char*, const Destination&) { return true; }
bool canOpenForWriting(const std::string& path) { return _access(path.c_str(), 2) == 0; }
void keepOwnerAndMode(int, const StatRecord&) {}
bool moveOnto(const std::string& from, const std::string& to, bool) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
int keepDescriptor(std::FILE*) { return -1; }
void startWritingOut(int) {}
bool refusedForThisFile() { return true; }
#endif

bool hasFileName(const std::string& path) { return !path.empty() && !isPathSeparator(path.back()); }

// The new file: NAME.partial-PID beside the destination (a number added
// when a file of that name is left from an earlier run of the same process
// id). Returns the open descriptor, or -1 with errno set.
int createNewFileBeside(const std::string& destination, std::string& newPath) {
    const std::string stem = destination + ".partial-" + std::to_string(processId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        newPath = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
        if (!fitsSignalStorage(newPath)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = createExclusive(newPath);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

OutputPlan openInPlace(const char* path, OutputFile& out) {
    out.stream = std::fopen(path, "wb");
    out.plan = out.stream != nullptr ? OutputPlan::inPlace : OutputPlan::cannotOpen;
    return out.plan;
}

// Opens the new file beside the destination; anything but replace means
// that nothing was created and the signals are as they were.
OutputPlan openReplacement(const Destination& d, OutputFile& out) {
    if (d.exists && !canOpenForWriting(d.path)) return OutputPlan::cannotOpen;
    int fd = -1;
    int error = 0;
    {
        EndingSignalsHeld held;
        catchEndingSignals();
        fd = createNewFileBeside(d.path, out.newPath);
        error = errno;
        if (fd >= 0) {
            markNewFile(out.newPath);
        } else {
            restoreEndingSignals();
        }
    }
    if (fd < 0) {
        // No room for one more file: writing in place would lose the earlier file.
        if (d.exists && isNoSpace(error)) return OutputPlan::diskFull;
        return OutputPlan::inPlace;
    }
    out.replacesEarlier = d.exists;
    if (d.exists) keepOwnerAndMode(fd, d.st);
    out.stream = streamOn(fd);
    if (out.stream == nullptr) {
        closeDescriptor(fd);
        EndingSignalsHeld held;
        std::remove(out.newPath.c_str());
        unmarkNewFile();
        restoreEndingSignals();
        return OutputPlan::cannotOpen;
    }
    out.plan = OutputPlan::replace;
    return out.plan;
}

// A result that did not reach the disk whole must not stay there looking
// like one: a regular file written in place is removed (a device is not).
void discardPartialFile(const OutputFile& out) {
    const Destination d = findDestination(out.destination.c_str());
    if (d.known && d.exists && isRegular(d.st)) std::remove(d.path.c_str());
}

}  // namespace

OutputPlan openOutputFile(const char* path, OutputWays ways, OutputFile& out) {
    out = OutputFile{};
    const Destination d = findDestination(path);
    out.destination = d.known ? d.path : std::string(path);
    ignoreWriteFailureSignals();
    OutputPlan plan = OutputPlan::inPlace;
    const bool replaceable = d.known && (!d.exists || isRegular(d.st)) && hasFileName(d.path) &&
                             sameFile(path, d);
    if (ways != OutputWays::inPlaceOnly && replaceable) plan = openReplacement(d, out);
    if (plan == OutputPlan::inPlace && ways != OutputWays::replaceOnly) plan = openInPlace(path, out);
    if (out.stream == nullptr) restoreWriteFailureSignals();  // nothing opened: nothing to write
    out.plan = plan;
    return plan;
}

OutputOutcome closeOutputFile(OutputFile& out, bool complete) {
    const int kept = out.replacesEarlier ? keepDescriptor(out.stream) : -1;
    // The last data reaches the file only when the stream is flushed: a full
    // disk can show itself here and nowhere else.
    const bool closed = std::fclose(out.stream) == 0;
    out.stream = nullptr;
    OutputOutcome outcome = OutputOutcome::written;
    bool copied = false;  // refused a move, copied in place instead
    if (out.plan == OutputPlan::replace) {
        {
            EndingSignalsHeld held;
            if (!complete || !closed) {
                outcome = OutputOutcome::failed;
            } else if (!moveOnto(out.newPath, out.destination, out.replacesEarlier)) {
                outcome = refusedForThisFile() ? OutputOutcome::renameRefused : OutputOutcome::failed;
                if (outcome == OutputOutcome::renameRefused && out.copyWhenRefused) {
                    copied = copyFileInPlace(out.newPath.c_str(), out.destination.c_str());
                    if (!copied) discardPartialFile(out);
                    outcome = copied ? OutputOutcome::written : OutputOutcome::failed;
                }
            }
            if (outcome != OutputOutcome::written || copied) std::remove(out.newPath.c_str());
            unmarkNewFile();
            restoreEndingSignals();
        }
        if (kept >= 0) {
            if (outcome == OutputOutcome::written && !copied) startWritingOut(kept);
            closeDescriptor(kept);
        }
    } else if (!complete || !closed) {
        discardPartialFile(out);
        outcome = OutputOutcome::failed;
    }
    restoreWriteFailureSignals();
    return outcome;
}

}  // namespace vannorel
