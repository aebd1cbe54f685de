// Writes a sample file for the benchmark: N samples of uniform noise in the
// left channel and the same noise delayed by `delay` samples in the right.
// Usage: make_bench_signal N delay seed out.raw
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: make_bench_signal N delay seed out.raw\n", stderr);
        return 2;
    }
    const long long n = std::atoll(argv[1]);
    const long long delay = std::atoll(argv[2]);
    std::mt19937 random(static_cast<std::uint32_t>(std::atoll(argv[3])));
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> samples(static_cast<std::size_t>(2 * n));
    for (long long i = 0; i < n; ++i) samples[static_cast<std::size_t>(i)] = noise(random);
    for (long long i = 0; i < n; ++i) {
        samples[static_cast<std::size_t>(n + i)] =
            i >= delay ? samples[static_cast<std::size_t>(i - delay)] : noise(random);
    }
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) return 1;
    const bool written =
        std::fwrite(samples.data(), sizeof(float), samples.size(), out) == samples.size();
    return std::fclose(out) == 0 && written ? 0 : 1;
}
