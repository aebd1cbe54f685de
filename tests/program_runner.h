// Runs the built vannorel as a separate process, on every target.
//
// Natively and on Windows (also under Wine) the program is started directly.
// A cross build whose programs run under an emulator (qemu-ppc) starts it
// through that emulator: the build passes the prefix in VANNOREL_LAUNCHER.
#pragma once

#include <string>
#include <vector>

// The line end of text on standard output: the Windows C library writes
// "\r\n" for every "\n" in text mode.
#if defined(_WIN32)
constexpr const char* platformLineEnd = "\r\n";
#else
constexpr const char* platformLineEnd = "\n";
#endif

struct ProgramRun {
    int status = -1;     // exit status; -1 when the program did not end normally
    std::string output;  // standard output, byte for byte (no line-end translation)
};

// Runs vannorel with the given arguments (not counting the program name).
ProgramRun runProgram(const std::vector<std::string>& arguments);

// Path of the built vannorel as the test programs see it.
std::string programPath();
