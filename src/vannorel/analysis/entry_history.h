// The histories that let a run of bank entries stand for all of its entries
// with one, and the small helpers that every part of the frame loop uses.
//
// Why a run can follow the history of one of its entries: in the run of
// shifted energies for lags j <= D, entry j at frame k and entry j + 1 at
// frame k - 1 fold in the same samples R[k+j], R[k+j-1], ... and differ
// only by how far back they started. Their difference shrinks by (1 - alpha)
// a frame, and once the two are equal to the bit they stay equal for ever:
// both take the same rounded steps from the same value. So once every entry
// of the run equals the history of entry D, shiftedEnergy[j] at frame k is
// shiftedEnergy[D] at frame k - (D - j), and only entry D needs updating. The
// same holds for lags j > D with entry D + 1 (the run then reads the history
// newest first), and for both runs of the level bank.
//
// Included only by the frame loop's headers: everything here has internal
// linkage, so each kernel file gets its own copy for its instruction set.
#pragma once

#include <cstdint>
#include <cstring>

#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/kernels/frame_inline.h"

namespace vannorel {

namespace {

inline void fillValues(float* values, std::int64_t count, float value) {
    for (std::int64_t i = 0; i < count; ++i) values[i] = value;
}

inline bool sameBits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

constexpr std::int64_t historyCheckInterval = 64;  // frames between equality checks

inline void startHistory(EntryHistory& history, std::int64_t length, bool newestFirst) {
    history.length = length;
    history.run = history.values + (newestFirst ? historyCapacity : 0);
    history.newest = newestFirst ? history.run : history.run + length - 1;
    history.pushes = 0;
    history.newestFirst = newestFirst;
}

VANNOREL_FRAME_INLINE const float* historyRun(const EntryHistory& history) { return history.run; }

VANNOREL_FRAME_INLINE float newestInHistory(const EntryHistory& history) { return *history.newest; }

// Moves the newest length - 1 values to the other end of the buffer and
// makes room for the next value there. (Not inline: it runs once in some
// thousand pushes, and out of the way of the frame.)
[[maybe_unused]] void relocateHistory(EntryHistory& history) {
    const std::int64_t length = history.length;
    float* values = history.values;
    if (history.newestFirst) {
        float* to = values + historyCapacity - (length - 1);
        for (std::int64_t i = length - 2; i >= 0; --i) to[i] = history.run[i];
        history.run = to - 1;
        history.newest = to - 1;
    } else {
        for (std::int64_t i = 0; i + 1 < length; ++i) values[i] = history.run[1 + i];
        history.run = values;
        history.newest = values + length - 1;
    }
}

// Appends the value of the next frame; the oldest one drops out of the run.
VANNOREL_FRAME_INLINE void pushHistory(EntryHistory& history, float value) {
    if (history.newestFirst) {
        if (history.run == history.values) {
            relocateHistory(history);
        } else {
            --history.run;
            --history.newest;
        }
    } else {
        if (history.newest + 1 == history.values + historyCapacity) {
            relocateHistory(history);
        } else {
            ++history.run;
            ++history.newest;
        }
    }
    *history.newest = value;
}

inline void startEntryRun(EntryRun& run, float* entries, std::int64_t n, bool newestFirst) {
    run.entries = entries;
    run.values = entries;
    run.n = n;
    run.followsHistory = false;
    startHistory(run.history, n, newestFirst);
}

VANNOREL_FRAME_INLINE const float* runValues(const EntryRun& run) { return run.values; }

// The next value of the followed entry of a run that follows its history.
VANNOREL_FRAME_INLINE void pushFollowed(EntryRun& run, float value) {
    pushHistory(run.history, value);
    run.values = historyRun(run.history);
}

VANNOREL_FRAME_INLINE float followedEntry(const EntryRun& run) {
    if (run.followsHistory) return newestInHistory(run.history);
    return run.entries[run.history.newestFirst ? 0 : run.n - 1];
}

// After frame k has updated the run's entries in the bank array: records the
// followed entry, and now and then checks whether the run can follow it.
VANNOREL_FRAME_INLINE void recordUpdatedRun(EntryRun& run, std::int64_t k) {
    if (run.n < 2 || 2 * run.n > historyCapacity) return;  // never follows
    pushHistory(run.history, followedEntry(run));
    ++run.history.pushes;
    if (k % historyCheckInterval != 0 || run.history.pushes < run.n) return;
    run.followsHistory = std::memcmp(run.entries, historyRun(run.history),
                                     sizeof(float) * static_cast<std::size_t>(run.n)) == 0;
    if (run.followsHistory) run.values = historyRun(run.history);
}

inline void finishEntryRun(const EntryRun& run) {
    if (!run.followsHistory) return;
    const float* values = historyRun(run.history);
    for (std::int64_t i = 0; i < run.n; ++i) run.entries[i] = values[i];
}

}  // namespace

}  // namespace vannorel
