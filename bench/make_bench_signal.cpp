// Writes a sample file for the benchmark (the signals of bench_signals.h).
// Usage: make_bench_signal N delay seed out.raw        the exact delayed copy
//        make_bench_signal recording N seed out.raw    the recording-like signal
//        make_bench_signal band HZ N seed out.raw      one gammatone band of it
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_signals.h"

namespace {

bool writeSamples(const char* path, const BenchSignal& s) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    bool written = std::fwrite(s.left.data(), sizeof(float), s.left.size(), out) == s.left.size();
    written = written && std::fwrite(s.right.data(), sizeof(float), s.right.size(), out) == s.right.size();
    return std::fclose(out) == 0 && written;
}

std::uint32_t seedOf(const char* text) { return static_cast<std::uint32_t>(std::atoll(text)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "recording") == 0) {
        return writeSamples(argv[4], recordingLike(std::atoll(argv[2]), seedOf(argv[3]))) ? 0 : 1;
    }
    if (argc == 6 && std::strcmp(argv[1], "band") == 0) {
        const BenchSignal s = gammatoneBand(std::atoll(argv[3]), std::atof(argv[2]), seedOf(argv[4]));
        return writeSamples(argv[5], s) ? 0 : 1;
    }
    if (argc == 5) {
        return writeSamples(argv[4], exactCopy(std::atoll(argv[1]), std::atoll(argv[2]), seedOf(argv[3]))) ? 0 : 1;
    }
    std::fputs("usage: make_bench_signal N delay seed out.raw\n"
               "       make_bench_signal recording N seed out.raw\n"
               "       make_bench_signal band HZ N seed out.raw\n",
               stderr);
    return 2;
}
