// What the frame loop carries from one frame to the next, and from one run
// of frames to the next: the running banks with their entry histories, the
// level stage, the chosen lag. The command line runs all frames of a signal
// in one run; a stream runs them as its blocks arrive. Either way the frames
// see the same state, so they give the same bits.
//
// Plain data only: the kernel files (each compiled for its own instruction
// set) and the rest of the program share these types, and the code that
// works on them lives in the headers of the frame loop (frame_loop.h).
#pragma once

#include <cstdint>

#include "vannorel/analysis/cue_analysis.h"

namespace vannorel {

// The recent values of one bank entry, kept contiguous so that they read as
// a run of lag entries: newest last (rising) or newest first (falling). See
// entry_history.h.
constexpr std::int64_t historyCapacity = 4096;

struct EntryHistory {
    float values[historyCapacity];
    std::int64_t length;  // the run it stands for: run[0 .. length)
    float* run;           // within values
    float* newest;        // run + length - 1 (rising) or run (falling)
    std::int64_t pushes;
    bool newestFirst;
};

// A run of entries (shifted energies of one half of a correlation bank, or
// powers of one half of the level bank) that follows the history of its
// newest-updated entry once all its entries equal that history.
struct EntryRun {
    float* entries;       // the run in the bank array
    const float* values;  // where the run's values are read: entries, or the history
    std::int64_t n;
    bool followsHistory;   // entries are read from the history, not updated
    EntryHistory history;  // of entries[n - 1] (rising) or entries[0] (falling)
};

// A correlation bank while the frames run.
struct RunningBank {
    CorrelationBank arrays;  // centreEnergy is written back only at the end
    float alpha;
    double keep;              // 1 - alpha
    float leftCentreEnergy;   // centreEnergy[0..D]
    float rightCentreEnergy;  // centreEnergy[D+1..2D] (unused when D = 0)
    std::int64_t peakHint;    // where the last peak was; a hint only
    bool boundable;           // 0 <= alpha <= 1: the search may use the bound
    EntryRun lowShifted;      // shiftedEnergy[0..D], following entry D
    EntryRun highShifted;     // shiftedEnergy[D+1..2D], following entry D+1
};

// The level bank while the frames run: either its own entries, or read from
// a correlation bank with the same smoothing constant.
struct RunningLevel {
    LevelBank arrays;  // leftPower[0..D], rightPower[D+1..2D] written at the end
    float a1;
    double keep;                // 1 - a1
    float leftPowerLow;         // leftPower[0..D]
    EntryRun rightLow;          // rightPower[0..D], following entry D (= rightPower[D..2D])
    EntryRun leftHigh;          // leftPower[D+1..2D], following entry D+1
    const RunningBank* source;  // the bank that holds these powers, or nullptr
};

// Where a frame may also leave the normalised correlations around its two
// peaks, for estimates of the peak between whole lags: index i of each array
// for the run's frame i. Ratios are those of the peak search (exactRatio);
// a neighbour outside the lag range is NaN. All pointers null: nothing is
// recorded, and the loop does no more work than without them.
struct PeakNeighbours {
    float* icBelow;      // IC bank at the IC peak's lag index - 1
    float* icAbove;      // ... + 1 (the IC value itself is the frame's ic)
    float* itdBelow;     // ITD bank at the chosen lag index - 1
    float* itdAt;        // ... at the chosen lag index
    float* itdAbove;     // ... + 1
    std::int32_t* itdLag;  // the chosen lag index (the frame's itd)
};

// The whole working state of the frame loop. It holds six entry histories,
// so it is large (about 100 KiB), and it points into itself: it is never
// copied or moved once started.
struct FrameLoop {
    RunningBank ic;
    RunningBank itd;
    RunningLevel level;
    bool itdIsIc;  // a2 has the bits of a: the ITD bank is the IC bank
    std::int64_t D;
    std::int32_t fs;
    float maxild;
    std::int64_t chosenLag;
    std::int64_t itdLag;  // the lag that itdValue was converted from, or -1
    float itdValue;
    bool finiteSoFar;     // every sample admitted so far is finite
    std::int64_t frames;  // frames run so far
    std::int64_t farSkippedFrames;  // bank searches that skipped the far lags (far_lags.h)
    std::int64_t steadyFrames;      // frames run in the steady state (steady_frames.h)
    std::int64_t steadyFarFrames;   // ... of banks that skip far lags (steady_far_frames.h)
    std::int64_t steadyBankFrames;  // ... of a single bank (steady_bank_frames.h)
    PeakNeighbours neighbours;      // set for one run of frames, or all null
    float* neighbourEnergy;  // with neighbours: room for 5 values per frame of the run
};

// Starts the loop on the banks of state, which startCueFrames has set, with
// state.chosenLag as the carried lag. The loop works in those banks' arrays.
void startFrameLoop(FrameLoop& loop, const CueParams& params, CueFrameState& state);

// To be called with every sample as it arrives, before the first frame that
// reads it: from the first non-finite sample on, the level bank keeps its own
// entries rather than reading a correlation bank's (see level_stage.h), and
// the frames no longer take the steady path (steady_frames.h).
void admitSamples(FrameLoop& loop, const float* left, const float* right, std::int64_t n);

// Largest |value| of n samples (n >= 0; 0 for none); NaN when any is NaN.
// For the peak search's epochs of far lags, which scan a thousand samples
// or so at each start: here, out of the kernel files, so that the compiler
// makes it a vector loop.
double largestMagnitude(const float* values, std::int64_t n);

// Writes the final entries of the three banks into their arrays and the
// chosen lag into state.
void finishFrameLoop(FrameLoop& loop, CueFrameState& state);

}  // namespace vannorel
