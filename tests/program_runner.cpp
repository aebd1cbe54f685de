/*
 * Joins launcher, program path and arguments into one shell command, runs it through a pipe and
 * gathers standard output until end of file. Only then is the pipe closed, which waits for the
 * process and yields its status. Standard error is not captured.
 */
#include "program_runner.h"

#include <cstdio>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#ifndef VANNOREL_PROGRAM
#error "VANNOREL_PROGRAM must name the built program"
#endif
#ifndef VANNOREL_LAUNCHER
#define VANNOREL_LAUNCHER ""
#endif

namespace {

#if defined(_WIN32)
// The arguments of the tests hold no double quote and end in no backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }
#else
// No character can be escaped inside single quotes, so a quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (const char c : text) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
#endif

std::string commandLine(const std::vector<std::string>& arguments) {
    // Stays unquoted so that the shell splits a launcher with options into separate words.
    std::string command = VANNOREL_LAUNCHER;
    if (!command.empty()) command += ' ';
    command += quoted(programPath());
    for (const std::string& a : arguments) command += ' ' + quoted(a);
#if defined(_WIN32)
    // cmd /c removes the outermost pair of quotes of its command.
    command = "\"" + command + "\"";
#endif
    return command;
}

}  // namespace

std::string programPath() { return VANNOREL_PROGRAM; }

ProgramRun runProgram(const std::vector<std::string>& arguments) {
    const std::string command = commandLine(arguments);
    ProgramRun run;
    std::fflush(nullptr);
#if defined(_WIN32)
    std::FILE* pipe = _popen(command.c_str(), "rb");
#else
    std::FILE* pipe = popen(command.c_str(), "r");
#endif
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
#if defined(_WIN32)
    run.status = _pclose(pipe);
#else
    const int wait = pclose(pipe);
    // The wait status packs more than the exit code; an end by signal gives -1.
    run.status = (wait != -1 && WIFEXITED(wait)) ? WEXITSTATUS(wait) : -1;
#endif
    return run;
}
