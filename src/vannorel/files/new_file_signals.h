// The signals around writing an output under a new name (file_replacement):
// while the new file exists, SIGINT, SIGTERM and SIGHUP remove it before
// they end the process, and from the open to the close SIGPIPE and SIGXFSZ
// are ignored, so that a closed pipe or a file-size limit shows as a failed
// write. Windows has none of these signals: there every call does nothing.
#pragma once

#include <string>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace vannorel {

// A closed pipe and a file-size limit make write fail (EPIPE, EFBIG)
// instead of ending the process.
void ignoreWriteFailureSignals();
void restoreWriteFailureSignals();

// Signals that end a run remove the marked new file first. One that the
// caller ignores (nohup ignores SIGHUP) stays ignored.
void catchEndingSignals();
void restoreEndingSignals();

// Creating and removing the new file, and moving it onto the destination,
// happen with the ending signals held back, so that a handler never sees
// a file that exists but is not marked, or the reverse.
struct EndingSignalsHeld {
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
#if !defined(_WIN32)
    sigset_t previous;
#endif
};

// The new file that the ending signals remove: its path is copied to fixed
// storage that a signal handler can read, which holds a path shorter than
// the storage only.
void markNewFile(const std::string& path);
void unmarkNewFile();
bool fitsSignalStorage(const std::string& path);

}  // namespace vannorel
