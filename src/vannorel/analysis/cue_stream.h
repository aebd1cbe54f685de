// The cue analysis as a stream: the two channels arrive in blocks of any
// size, and each cue value is handed out as soon as it is defined (output k
// needs the samples up to k + 2D). For every way of cutting a signal into
// blocks the values, their count and their bits are those of the whole-file
// program. Memory is O(D + block), independent of the signal's length.
#pragma once

#include <cstdint>
#include <memory>

#include "vannorel/analysis/cue_analysis.h"

namespace vannorel {

struct LagKernels;
struct PeakNeighbours;

class CueStream {
public:
    // Throws std::invalid_argument when maxitds is negative or its lag
    // range cannot be represented, and std::bad_alloc when the working
    // storage cannot be created.
    explicit CueStream(const CueParams& params);
    // The same with the given kernels (every set gives the same bits).
    CueStream(const CueParams& params, const LagKernels& kernels);
    ~CueStream();
    // A stream moved from may only be destroyed or assigned to.
    CueStream(CueStream&&) noexcept;
    CueStream& operator=(CueStream&&) noexcept;
    CueStream(const CueStream&) = delete;
    CueStream& operator=(const CueStream&) = delete;

    // Appends n samples of each channel (n >= 0) and writes the cue values
    // that become defined to out.ild[0..], out.itd[0..], out.ic[0..] and
    // out.power[0..]; returns how many. Each of the four arrays must have
    // room for n values (never more than n become defined by one push);
    // out.M is not used. Throws std::invalid_argument for n < 0 and
    // std::logic_error after finish.
    std::int64_t push(const float* left, const float* right, std::int64_t n,
                      const CueSeries& out);
    // The same, and the correlations around each value's peaks at the same
    // indices of neighbours' arrays (frame_loop_state.h), each with room
    // for n values. The cue values are the same bits as without.
    std::int64_t push(const float* left, const float* right, std::int64_t n,
                      const CueSeries& out, const PeakNeighbours& neighbours);

    // Ends the stream. False when it held fewer than 2D samples per channel:
    // such a signal has no cue values (the program refuses it); true
    // otherwise, with N - 2D values handed out in all.
    bool finish();

    std::int64_t lagRange() const;         // D
    std::int64_t samplesPushed() const;    // N so far
    std::int64_t valuesHandedOut() const;  // max(0, N - 2D) so far

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vannorel
