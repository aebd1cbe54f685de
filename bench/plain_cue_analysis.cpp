// The cue analysis as plainly as its formulas read, for comparison: one
// loop over the lags per bank and frame, the arrays allocated with malloc,
// no bound, no vector code, compiled -O2. Only the logarithm is the
// program's correctly rounded one (as every build of the program has it),
// so that its cue file can be compared with the program's byte for byte.
//
// Usage: vannorel_plain fs maxild maxitds a a1 a2 fIn fOut (the program's
// arguments, read with atoi and atof; no other checks).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "vannorel/numerics/rounded_log10.h"

namespace {

float* floats(long n) { return static_cast<float*>(std::malloc(sizeof(float) * (n > 0 ? n : 1))); }

// One correlation bank's update and peak search for frame k.
int correlate(float* cross, float* centre, float* shifted, const float* L, const float* R, long k,
              long D, float alpha, int chosen, float* peakValue) {
    const double keep = 1.0 - (double)alpha;
    for (long j = 0; j <= 2 * D; ++j) {
        const float x = j <= D ? L[k + D] : R[k + D];
        const float y = j <= D ? R[k + j] : L[k + 2 * D - j];
        cross[j] = (float)(keep * (double)cross[j] + (double)((alpha * x) * y));
        centre[j] = (float)(keep * (double)centre[j] + (double)(x * (alpha * x)));
        shifted[j] = (float)(keep * (double)shifted[j] + (double)(y * (alpha * y)));
    }
    float best = -1.0f;
    int lag = chosen;
    for (long j = 0; j <= 2 * D; ++j) {
        const double s = (double)(shifted[j] * centre[j]) + 1e-20;
        const float r = (float)((double)cross[j] / std::sqrt(s));
        if (r > best) {
            best = r;
            lag = (int)j;
        }
    }
    *peakValue = best;
    return lag;
}

// Reads the channels, runs every frame and writes the cue file; 0 when all
// went well.
int analyse(std::FILE* in, float* const* arrays, const char* outPath, int fs, float maxild, long D,
            float a, float a1, float a2, long N, long M) {
    float* L = arrays[0];
    float* R = arrays[1];
    float* const* bank = arrays + 2;
    float* ild = arrays[10];
    float* itd = arrays[11];
    float* ic = arrays[12];
    float* power = arrays[13];
    const long K = 2 * D + 1;
    if (std::fread(L, 4, (size_t)N, in) != (size_t)N) return 1;
    if (std::fread(R, 4, (size_t)N, in) != (size_t)N) return 1;
    for (int b = 0; b < 8; ++b) {
        for (long j = 0; j < K; ++j) bank[b][j] = 1e-40f;
    }
    float* lp = bank[6];
    float* rp = bank[7];
    const double keep1 = 1.0 - (double)a1;
    int chosen = (int)D;
    for (long k = 0; k < M; ++k) {
        float value = 0.0f;
        chosen = correlate(bank[0], bank[1], bank[2], L, R, k, D, a, chosen, &value);
        ic[k] = value;
        chosen = correlate(bank[3], bank[4], bank[5], L, R, k, D, a2, chosen, &value);
        itd[k] = (float)((double)((float)(chosen - (int)D) / (float)fs) * 1000.0);
        for (long j = 0; j <= 2 * D; ++j) {
            const float l = j <= D ? L[k + D] : L[k + 2 * D - j];
            const float r = j <= D ? R[k + j] : R[k + D];
            lp[j] = (float)((double)((a1 * l) * l) + keep1 * (double)lp[j]);
            rp[j] = (float)((double)((a1 * r) * r) + keep1 * (double)rp[j]);
        }
        const double q = ((double)lp[chosen] + 1e-40) / ((double)rp[chosen] + 1e-40);
        float v = (float)(10.0 * vannorel::roundedLog10(q));
        if (v > maxild) v = maxild;
        if (-maxild > v) v = -maxild;
        ild[k] = v;
        power[k] = lp[chosen] + rp[chosen];
    }
    std::FILE* out = std::fopen(outPath, "wb");
    if (out == nullptr) return 1;
    for (const float* series : {ild, itd, ic, power}) std::fwrite(series, 4, (size_t)M, out);
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) return 1;
    const int fs = std::atoi(argv[1]);
    const float maxild = (float)std::atof(argv[2]);
    const long D = std::atoi(argv[3]);
    const float a = (float)std::atof(argv[4]);
    const float a1 = (float)std::atof(argv[5]);
    const float a2 = (float)std::atof(argv[6]);
    std::FILE* in = std::fopen(argv[7], "rb");
    if (in == nullptr) return 1;
    std::fseek(in, 0, SEEK_END);
    const long N = std::ftell(in) / 8;
    std::fseek(in, 0, SEEK_SET);
    const long K = 2 * D + 1;
    const long M = N - 2 * D;
    if (D < 0 || M < 0) {
        std::fclose(in);
        return 1;
    }
    // All arrays in one list, freed together: the channels, the eight bank
    // arrays, the four series.
    float* arrays[14];
    const long counts[14] = {N, N, K, K, K, K, K, K, K, K, M, M, M, M};
    bool allocated = true;
    for (int i = 0; i < 14; ++i) {
        arrays[i] = floats(counts[i]);
        allocated = allocated && arrays[i] != nullptr;
    }
    const int status = allocated ? analyse(in, arrays, argv[8], fs, maxild, D, a, a1, a2, N, M) : 1;
    std::fclose(in);
    for (float* array : arrays) std::free(array);
    return status;
}

