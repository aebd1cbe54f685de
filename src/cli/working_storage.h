// The storage step of the program: every array of a run (the three banks,
// the two channels, the four series) created in one step before any sample
// is read, so that a run that cannot have its memory fails before it reads
// or writes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/signal_records.h"

namespace vannorel {

// An array of the working storage and the block it lies in, freed together.
struct FreeBlock {
    void* block = nullptr;
    std::size_t largeBytes = 0;  // the block's whole large pages, where it may have them
    void operator()(float*) const;
};
using FloatArray = std::unique_ptr<float[], FreeBlock>;

// All working storage of a run, created in one step before any sample is read.
struct WorkingStorage {
    FloatArray arrays[14];
};

// Creates the fourteen arrays in their fixed order and wires them into the
// banks, the signal and the series. Every request is made even after one has
// failed; false when any failed.
bool createWorkingStorage(std::int64_t D, std::int64_t N, WorkingStorage& storage,
                          CueFrameState& state, StereoSignal& signal, CueSeries& series);

// Asks for large pages for the arrays that may have them, before they are
// first touched: for a run that fills the whole storage (see the .cpp).
void askForLargePages(const WorkingStorage& storage);

#if defined(VANNOREL_FAULT_HOOKS)
// Fault-test builds only (never the shipped program): when set, every
// request of the working storage goes to this function instead of malloc,
// so that a test can make any one of them fail.
extern void* (*storageAllocatorForTests)(std::size_t bytes);
#endif

}  // namespace vannorel
