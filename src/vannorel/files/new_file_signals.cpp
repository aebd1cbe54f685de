#include "vannorel/files/new_file_signals.h"

#include <csignal>
#include <cstring>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vannorel {

#if !defined(_WIN32)
namespace {

constexpr int endingSignals[3] = {SIGINT, SIGTERM, SIGHUP};
constexpr int writeFailureSignals[2] = {SIGPIPE, SIGXFSZ};
struct sigaction savedEnding[3];
struct sigaction savedWriteFailure[2];

// The new file's path where a signal handler can read it: fixed storage,
// filled before the file is created, marked in use while the file exists.
char newFileForSignals[4096 + 64];
volatile std::sig_atomic_t newFileExists = 0;

void removeNewFileAndEnd(int sig) {
    if (newFileExists) unlink(newFileForSignals);
    // The signal is blocked while its handler runs: raised again here, it
    // ends the process with its default action as soon as the handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : endingSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void ignoreWriteFailureSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 2; ++i) sigaction(writeFailureSignals[i], &ignore, &savedWriteFailure[i]);
}
void restoreWriteFailureSignals() {
    for (int i = 0; i < 2; ++i) sigaction(writeFailureSignals[i], &savedWriteFailure[i], nullptr);
}

void catchEndingSignals() {
    struct sigaction remove {};
    remove.sa_handler = removeNewFileAndEnd;
    remove.sa_mask = endingSignalSet();
    for (int i = 0; i < 3; ++i) {
        sigaction(endingSignals[i], nullptr, &savedEnding[i]);
        if (savedEnding[i].sa_handler != SIG_IGN) sigaction(endingSignals[i], &remove, nullptr);
    }
}
void restoreEndingSignals() {
    for (int i = 0; i < 3; ++i) sigaction(endingSignals[i], &savedEnding[i], nullptr);
}

EndingSignalsHeld::EndingSignalsHeld() {
    const sigset_t set = endingSignalSet();
    sigprocmask(SIG_BLOCK, &set, &previous);
}
EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }

void markNewFile(const std::string& path) {
    std::memcpy(newFileForSignals, path.c_str(), path.size() + 1);
    newFileExists = 1;
}
void unmarkNewFile() { newFileExists = 0; }
bool fitsSignalStorage(const std::string& path) { return path.size() < sizeof newFileForSignals; }
#else
// Windows has neither these signals nor a way to remove a file that is still
// open; after Ctrl-C the new file may stay, and the destination is whole.
void ignoreWriteFailureSignals() {}
void restoreWriteFailureSignals() {}
void catchEndingSignals() {}
void restoreEndingSignals() {}
EndingSignalsHeld::EndingSignalsHeld() {}
EndingSignalsHeld::~EndingSignalsHeld() {}
void markNewFile(const std::string&) {}
void unmarkNewFile() {}
bool fitsSignalStorage(const std::string&) { return true; }
#endif

}  // namespace vannorel
