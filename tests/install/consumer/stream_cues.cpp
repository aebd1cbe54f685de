// stream_cues FS MAXILD MAXITDS A A1 A2 SAMPLES CUES: the program's job, done
// with the installed library's CueStream in blocks of 1000 samples, on the
// fastest kernel set of this processor. A program of someone else's: it has
// a StereoSignal of its own in the global namespace, includes the library as
// <vannorel/...>, and may be built with options of its own, such as
// -ffp-contract=fast (the library's target turns contraction off again).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vannorel/vannorel.h>

// The consumer's own record, beside the library's vannorel::StereoSignal.
struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

namespace {

// A bank step inlined from the library's headers into this file, on values
// where a fused multiply-add gives another single than the library's own
// formula: (1 + 2^-52) (1 + 2^-23) - (1 + 2^-23) is 2^-52 once the product
// is rounded, 2^-52 (1 + 2^-23) fused. volatile keeps the compiler from
// working it out before the options decide.
bool smoothingStepIsUncontracted() {
    volatile double keep = 1.0 + 0x1p-52;
    volatile float old = 1.0f + 0x1p-23f;
    volatile float increment = -(1.0f + 0x1p-23f);
    const float step = vannorel::smoothedEntry(keep, old, increment);
    const float expected = 0x1p-52f;
    return std::memcmp(&step, &expected, sizeof step) == 0;
}

bool readSignal(const char* name, StereoSignal& signal) {
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) return false;
    std::vector<float> samples;
    float value;
    while (std::fread(&value, sizeof value, 1, in) == 1) samples.push_back(value);
    std::fclose(in);
    const std::size_t n = samples.size() / 2;
    signal.left.assign(samples.begin(), samples.begin() + static_cast<long>(n));
    signal.right.assign(samples.begin() + static_cast<long>(n), samples.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) return 2;
    if (!smoothingStepIsUncontracted()) {
        std::fputs("stream_cues: a contracted multiply-add changed a bank step\n", stderr);
        return 3;
    }
    vannorel::CueParams params;
    params.fs = std::atoi(argv[1]);
    params.maxild = std::strtof(argv[2], nullptr);
    params.maxitds = std::atoi(argv[3]);
    params.a = std::strtof(argv[4], nullptr);
    params.a1 = std::strtof(argv[5], nullptr);
    params.a2 = std::strtof(argv[6], nullptr);
    StereoSignal signal;
    if (!readSignal(argv[7], signal)) return 1;
    const long n = static_cast<long>(signal.left.size());
    std::vector<float> series[4];
    vannorel::CueStream stream(params, vannorel::fastestLagKernels());
    std::vector<float> out[4];
    for (auto& o : out) o.resize(1000);
    for (long start = 0; start < n; start += 1000) {
        const long count = n - start < 1000 ? n - start : 1000;
        const vannorel::CueSeries block{out[0].data(), out[1].data(), out[2].data(),
                                        out[3].data(), 0};
        const auto got = stream.push(&signal.left[static_cast<std::size_t>(start)],
                                     &signal.right[static_cast<std::size_t>(start)], count, block);
        for (int s = 0; s < 4; ++s) series[s].insert(series[s].end(), out[s].begin(), out[s].begin() + got);
    }
    if (!stream.finish()) return 1;
    std::FILE* cues = std::fopen(argv[8], "wb");
    if (cues == nullptr) return 1;
    for (const auto& s : series) std::fwrite(s.data(), sizeof(float), s.size(), cues);
    return std::fclose(cues) == 0 ? 0 : 1;
}
