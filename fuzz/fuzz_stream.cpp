// Fuzz target: the stream against the whole-file frame loop on arbitrary
// samples, parameters and block sizes, every kernel set, bit for bit.
// Input layout: byte 0 picks maxitds (0..9), bytes 1-3 pick a, a1, a2 from a
// table (equal values, 0, 1, outside 0..1, NaN), byte 4 gives the number of
// block sizes (1..8) and the bytes after it the sizes (0..255); the rest is
// the two channels, samples interleaved as raw singles (any bits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/kernel_sets.h"
#include "bank_arrays.h"
#include "fuzz_input.h"

using namespace vannorel;

namespace {

// Decodes a byte string into parameters, a cycle of block sizes and two channels, then runs both
// the whole-file frame loop and the stream on them and aborts if their values differ in a single
// bit. wholeFile and streamed return their values in the same layout, four series of M values one
// after the other, so that one memcmp can compare them. The entry point turns away inputs that
// would make M negative or leave the block loop without progress; both helpers rely on this.
float constant(std::uint8_t selector) {
    static const float table[] = {0.05f, 0.02f, 0.001f, 0.0f, 1.0f,
                                  0.5f,  1.5f,  -0.25f, 2.0f, __builtin_nanf("")};
    // The remainder maps any byte into the ten entries: 13 gives index 3, which is 0.0f.
    return table[selector % (sizeof table / sizeof table[0])];
}

std::vector<float> wholeFile(const LagKernels& kernels, const CueParams& params,
                             std::vector<float>& left, std::vector<float>& right) {
    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(left.size());
    // The caller has made sure that M is not negative; M = 0 is allowed and gives an empty result.
    const std::int64_t M = N - 2 * D;
    std::vector<float> banks(static_cast<std::size_t>(8 * K));
    std::vector<float> values(static_cast<std::size_t>(4 * M));
    CueFrameState state = banksOver(D, banks.data());
    float* v = values.data();
    CueSeries series{v, v + M, v + 2 * M, v + 3 * M, M};
    startCueFrames(state);
    runCueFramesWith(kernels, params, StereoSignal{left.data(), right.data(), N}, state, series);
    return values;
}

std::vector<float> streamed(const LagKernels& kernels, const CueParams& params,
                            const std::vector<float>& left, const std::vector<float>& right,
                            const std::vector<std::int64_t>& sizes) {
    const auto N = static_cast<std::int64_t>(left.size());
    const std::int64_t M = N - 2 * params.maxitds;
    std::vector<float> values(static_cast<std::size_t>(4 * M));
    CueStream stream(params, kernels);
    std::int64_t handed = 0;
    std::vector<float> out[4];
    // The sizes repeat in a cycle until the samples run out. A size of 0 pushes an empty block and
    // moves on to the next size, so at least one size must be positive or the loop would never
    // end.
    for (std::size_t b = 0, at = 0; at < left.size(); ++b) {
        const std::int64_t n =
            std::min<std::int64_t>(sizes[b % sizes.size()], N - static_cast<std::int64_t>(at));
        // The one extra element keeps the pointers valid for an empty block too.
        for (auto& o : out) o.assign(static_cast<std::size_t>(n) + 1, 0.0f);
        const std::int64_t got =
            stream.push(left.data() + at, right.data() + at, n,
                        CueSeries{out[0].data(), out[1].data(), out[2].data(), out[3].data(), 0});
        // Checked before the copy: a block may not yield more values than it has samples, and a
        // total above M would write past a series in values.
        if (got < 0 || got > n || handed + got > M) std::abort();
        for (int s = 0; s < 4 && got > 0; ++s) {
            // Series s starts at s * M: with M = 10 and 4 values already handed out, series 2
            // continues at index 24.
            std::memcpy(values.data() + s * M + handed, out[s].data(),
                        static_cast<std::size_t>(got) * sizeof(float));
        }
        handed += got;
        at += static_cast<std::size_t>(n);
    }
    // Once all samples are in, the values received and the stream's own count must both equal M,
    // and finish() must report success.
    if (handed != M || stream.valuesHandedOut() != M || !stream.finish()) std::abort();
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    CueParams params;
    params.fs = 44100;
    params.maxild = 20.0f;
    params.maxitds = in.byte() % 10;
    params.a = constant(in.byte());
    params.a1 = constant(in.byte());
    params.a2 = constant(in.byte());
    // Between 1 and 8 sizes: a byte of 10 gives 10 % 8 + 1 = 3. An exhausted input reads as 0,
    // which gives one size of 0, raised to 1 below.
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(in.byte() % 8 + 1));
    for (auto& s : sizes) s = in.byte();
    if (sizes[0] == 0 && sizes.size() == 1) sizes[0] = 1;  // some block must take samples
    bool anySamples = false;
    for (const auto s : sizes) anySamples = anySamples || s > 0;
    if (!anySamples) return 0;

    std::vector<float> left;
    std::vector<float> right;
    // Copying the bytes keeps any bit pattern, NaNs included, and needs no alignment. A tail
    // shorter than 8 bytes is dropped.
    for (; in.size >= 8; in.data += 8, in.size -= 8) {
        float pair[2];
        std::memcpy(pair, in.data, sizeof pair);
        left.push_back(pair[0]);
        right.push_back(pair[1]);
    }
    // With maxitds = 9 at least 18 sample pairs are needed; fewer would make M negative and its
    // cast to a vector length huge.
    if (static_cast<std::int64_t>(left.size()) < 2 * params.maxitds) return 0;

    std::vector<const LagKernels*> sets{&portableLagKernels()};
    if (sse2LagKernels() != nullptr) sets.push_back(sse2LagKernels());
    if (avx2LagKernels() != nullptr) sets.push_back(avx2LagKernels());
    if (avx512LagKernels() != nullptr) sets.push_back(avx512LagKernels());
    for (const LagKernels* kernels : sets) {
        // The expected values come from the same kernel set, so a mismatch points at the stream
        // and not at a difference between sets.
        const std::vector<float> expected = wholeFile(*kernels, params, left, right);
        const std::vector<float> actual = streamed(*kernels, params, left, right, sizes);
        // With M = 0 the vectors are empty and data() may be null, which memcmp must not be given.
        if (!expected.empty() &&
            std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float)) != 0) {
            std::abort();
        }
    }
    return 0;
}
