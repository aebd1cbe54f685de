// The program with one difference, for the signal tests: after the first
// block of the cue file (or its first run of values, when the program writes
// it in parts) has been handed to the stream, it prints "paused" on
// standard error, once, and waits for a signal. SIGUSR1 lets it carry on; any
// other signal meets the program's own handling.
#include <signal.h>
#include <unistd.h>

#include "vannorel/files/signal_files.h"
#include "cli/program.h"

using namespace vannorel;

namespace {

volatile sig_atomic_t resume = 0;

void carryOn(int) { resume = 1; }

void pauseAfterFirstBlock(int block) {
    static bool pausedOnce = false;
    if (block != 0 || pausedOnce) return;
    pausedOnce = true;
    sigset_t waiting;
    sigprocmask(SIG_SETMASK, nullptr, &waiting);
    sigdelset(&waiting, SIGUSR1);
    const char text[] = "paused\n";
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) _exit(120);
    while (!resume) sigsuspend(&waiting);
}

}  // namespace

int main(int argc, char** argv) {
    // SIGUSR1 is held back except while waiting, so that none is missed.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    struct sigaction action {};
    action.sa_handler = carryOn;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    cueBlockWrittenForTests = pauseAfterFirstBlock;
    return runVannorel(argc, argv);
}
