// stream_cues FS MAXILD MAXITDS A A1 A2 SAMPLES CUES: the program's job, done
// with the installed library's CueStream in blocks of 1000 samples, on the
// fastest kernel set of this processor (named through lag_kernels.h).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/kernel_sets.h"

int main(int argc, char** argv) {
    if (argc != 9) return 2;
    CueParams params;
    params.fs = std::atoi(argv[1]);
    params.maxild = std::strtof(argv[2], nullptr);
    params.maxitds = std::atoi(argv[3]);
    params.a = std::strtof(argv[4], nullptr);
    params.a1 = std::strtof(argv[5], nullptr);
    params.a2 = std::strtof(argv[6], nullptr);
    std::FILE* in = std::fopen(argv[7], "rb");
    if (in == nullptr) return 1;
    std::vector<float> samples;
    float value;
    while (std::fread(&value, sizeof value, 1, in) == 1) samples.push_back(value);
    std::fclose(in);
    const long n = static_cast<long>(samples.size() / 2);
    std::vector<float> series[4];
    CueStream stream(params, fastestLagKernels());
    std::vector<float> out[4];
    for (auto& o : out) o.resize(1000);
    for (long start = 0; start < n; start += 1000) {
        const long count = n - start < 1000 ? n - start : 1000;
        const CueSeries block{out[0].data(), out[1].data(), out[2].data(), out[3].data(), 0};
        const auto got = stream.push(&samples[static_cast<std::size_t>(start)],
                                     &samples[static_cast<std::size_t>(n + start)], count, block);
        for (int s = 0; s < 4; ++s) series[s].insert(series[s].end(), out[s].begin(), out[s].begin() + got);
    }
    if (!stream.finish()) return 1;
    std::FILE* cues = std::fopen(argv[8], "wb");
    if (cues == nullptr) return 1;
    for (const auto& s : series) std::fwrite(s.data(), sizeof(float), s.size(), cues);
    return std::fclose(cues) == 0 ? 0 : 1;
}
