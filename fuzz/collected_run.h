// Runs the program inside the fuzzer's process with its standard output
// collected, for both fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/program.h"

using namespace vannorel;

struct CollectedRun {
    int status;
    std::string output;
};

inline CollectedRun runCollected(const char* const* argv) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* const saved = stdout;
    stdout = open_memstream(&buffer, &length);
    const int status = runVannorel(9, argv);
    std::fclose(stdout);
    stdout = saved;
    CollectedRun run{status, std::string(buffer, length)};
    std::free(buffer);
    return run;
}
