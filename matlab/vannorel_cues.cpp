// [ild, itd, ic, power] = vannorel_cues(left, right, fs, options)
//
// The cues of two channels, computed in-process by the program's analysis:
// single-precision column vectors of N - 2 maxitds values, value k at
// sample k + maxitds, the same bits as the program gives for the same
// samples. left and right are single or double vectors of equal length
// (doubles are rounded to single, as in the program's sample file); fs is
// the sampling frequency in Hz. options (a struct, optional): maxild or
// max_ild_db (default 40 dB), maxitds (samples) or max_itd_ms (default 1),
// a, a1, a2 (the smoothing constants) or tau_ic_ms, tau_ild_ms, tau_itd_ms
// (default 10 ms each).
#include <cstdint>
#include <vector>

#include "mex.h"

#include "mex_arguments.h"
#include "vannorel/analysis/cue_stream.h"

namespace vannorel {
namespace {

void computeCues(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 3 || nrhs > 4) {
        throw ArgumentError("usage: [ild, itd, ic, power] = vannorel_cues(left, right, fs, options)");
    }
    if (nlhs > 4) throw ArgumentError("vannorel_cues gives at most four outputs");
    const std::vector<float> left = channelSamples(prhs[0], "left");
    const std::vector<float> right = channelSamples(prhs[1], "right");
    if (left.size() != right.size()) {
        throw ArgumentError("left and right must hold the same number of samples");
    }
    const std::int32_t fs = samplingFrequency(prhs[2]);
    const auto fields = optionFields(nrhs == 4 ? prhs[3] : nullptr, {VANNOREL_CUE_OPTION_NAMES});
    const CueParams params = cueParameters(fields, fs);

    const auto n = static_cast<std::int64_t>(left.size());
    if (n < 2 * static_cast<std::int64_t>(params.maxitds)) {
        throw ArgumentError("the signal holds " + std::to_string(n) +
                            " samples per channel, fewer than the " +
                            std::to_string(2 * static_cast<std::int64_t>(params.maxitds)) +
                            " that a lag range of " + std::to_string(params.maxitds) +
                            " samples needs");
    }
    const std::size_t room = left.size();
    std::vector<float> ild(room), itd(room), ic(room), power(room);
    CueStream stream(params);
    CueSeries out;
    out.ild = ild.data();
    out.itd = itd.data();
    out.ic = ic.data();
    out.power = power.data();
    const std::int64_t count = stream.push(left.data(), right.data(), n, out);
    stream.finish();
    const std::vector<float>* series[] = {&ild, &itd, &ic, &power};
    for (int i = 0; i < (nlhs < 1 ? 1 : nlhs); ++i) {
        plhs[i] = singleColumn(series[i]->data(), count);
    }
}

}  // namespace
}  // namespace vannorel

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    vannorel::runMexFunction("vannorel:cues", [&] { vannorel::computeCues(nlhs, plhs, nrhs, prhs); });
}
