// The bins of the per-band statistics (BandStatistics) for a block of
// values at once: the same bin for each value as one value at a time,
// without a branch per value, so that the compiler takes several values per
// vector (AVX-512 or AVX2 where the processor has them). Bins are 32-bit
// (bandBinsFit says where the histograms allow that).
#pragma once

#include <cstdint>

namespace vannorel {

// The ILD bins of n values: [0] at or below -limit (or -limit itself), then
// fine even bins (the value's min(fine, max(1, whole part of value scale +
// offset + 1))), then [fine + 1] at or above limit; fine + 2 for a NaN.
void ildBins(const float* ild, double limit, double scale, double offset, std::int32_t fine,
             std::int64_t n, std::int32_t* bins);

// The band cue's ITD bins of n values: the ITD (ms) in lags at rate Hz
// (itd rate / 1000) times binsPerLag, rounded to whole (ties to even), plus
// last / 2, clamped to 0..last; -1 where ambiguous[i] is not 0 or the bin
// is NaN.
void cueItdBins(const float* itd, const std::uint8_t* ambiguous, double rate, double binsPerLag,
                std::int32_t last, std::int64_t n, std::int32_t* bins);

// Whether histograms of ildBinCount ILD bins and cueBinCount ITD bins have
// 32-bit bins here (and one more for the NaN).
bool bandBinsFit(std::int64_t ildBinCount, std::int64_t cueBinCount);

// One set of the loops above, as one instruction set compiles them.
struct BandBinLoops {
    void (*ild)(const float*, double, double, double, std::int32_t, std::int64_t, std::int32_t*);
    void (*cueItd)(const float*, const std::uint8_t*, double, double, std::int32_t, std::int64_t,
                   std::int32_t*);
};

// The loops of every target (band_bins.cpp), and the same compiled for
// AVX-512 (band_bins_avx512.cpp) and AVX2 (band_bins_avx2.cpp): null where
// the build has no such code or this processor does not run it. The
// functions above run the widest this processor runs.
const BandBinLoops& everyTargetBandBins();
const BandBinLoops* avx512BandBins();
const BandBinLoops* avx2BandBins();

}  // namespace vannorel
