// vannorel._core.CueStream: the streaming analysis on numpy arrays. Each push
// runs without the interpreter lock, so other Python threads go on meanwhile.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include "bindings.h"
#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/analysis/refined_cues.h"

using namespace vannorel;

namespace py = pybind11;

namespace {

// Samples in: any real array, converted to contiguous float32 when it is not.
using SampleArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
// Cues out: writable contiguous float32 arrays only, never a silent copy.
using CueArray = py::array_t<float, py::array::c_style>;

// The stream with the kernel set it runs and a lock, since a push runs
// without the interpreter lock and two threads might share one stream.
struct BoundStream {
    CueStream stream;
    std::string kernelSet;
    // A mutex can be neither copied nor moved, and so neither can this struct: the Python
    // constructor therefore creates it with new and hands the pointer to pybind11, which owns it.
    std::mutex busy;

    BoundStream(const CueParams& params, const LagKernels& kernels)
        : stream(params, kernels), kernelSet(kernels.name) {}
};

// The program's six numeric parameters, in its order.
CueParams cueParams(std::int32_t fs, float maxild, std::int32_t maxitds, float a, float a1,
                    float a2) {
    CueParams params;
    params.fs = fs;
    params.maxild = maxild;
    params.maxitds = maxitds;
    params.a = a;
    params.a1 = a1;
    params.a2 = a2;
    return params;
}

std::int64_t checkedLength(const SampleArray& left, const SampleArray& right) {
    // The dimensions are checked first because shape(0) of a zero-dimensional array would itself
    // throw, with a less helpful message.
    if (left.ndim() != 1 || right.ndim() != 1) {
        throw std::invalid_argument("left and right must be one-dimensional");
    }
    if (left.shape(0) != right.shape(0)) {
        throw std::invalid_argument("left and right differ in length (" +
                                    std::to_string(left.shape(0)) + " and " +
                                    std::to_string(right.shape(0)) + " samples)");
    }
    return static_cast<std::int64_t>(left.shape(0));
}

// Asks for room for the whole block, since the number of values it will define is not known before
// the push. A longer array is accepted, and what lies beyond the values keeps its content.
float* roomFor(CueArray& values, std::int64_t n, const char* name) {
    if (values.ndim() != 1 || static_cast<std::int64_t>(values.shape(0)) < n) {
        throw std::invalid_argument(std::string(name) + " must be one-dimensional with room for " +
                                    std::to_string(n) + " values");
    }
    // For a read-only array mutable_data throws, so such an output is refused here and not written
    // to.
    return values.mutable_data();
}

// The shared core of push and pushInto. Both have checked that the channels have n samples and
// that each row of out has room for n values, since nothing is checked here.
std::int64_t pushBlock(BoundStream& bound, const SampleArray& left, const SampleArray& right,
                       std::int64_t n, const CueSeries& out) {
    const float* l = left.data();
    const float* r = right.data();
    // The order of these two lines matters: the interpreter lock is released before waiting for
    // the stream. A thread waiting for busy with the interpreter lock held would stop every other
    // Python thread meanwhile. On return the destructors run in reverse, so busy is free before
    // the interpreter lock is taken again.
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> hold(bound.busy);
    return bound.stream.push(l, r, n, out);
}

// Pushes a block and returns its cue values as a (4, count) array whose rows
// are ILD, ITD, IC and power.
py::array_t<float> push(BoundStream& bound, const SampleArray& left, const SampleArray& right) {
    const std::int64_t n = checkedLength(left, right);
    // Allocated for the most values a block can define, one per sample, and cut down afterwards if
    // fewer came.
    py::array_t<float> values({py::ssize_t{4}, static_cast<py::ssize_t>(n)});
    float* row = values.mutable_data();
    // The four rows lie one after another, n values apart, so the push writes straight into the
    // result. The trailing count stays 0 because the number of values comes back as the return
    // value of the push.
    const CueSeries out{row, row + n, row + 2 * n, row + 3 * n, 0};
    const std::int64_t count = pushBlock(bound, left, right, n, out);
    // Fewer values than samples come at the start of a stream, where the first 2*maxitds samples
    // define none: with maxitds = 50, a first block of 1000 samples gives 900 values and the next
    // block the full 1000.
    if (count == n) return values;
    // Slicing makes a view, not a copy: it keeps the full array alive and its rows remain n values
    // apart, so a result with count < n is not contiguous.
    py::object kept = values[py::make_tuple(py::slice(0, 4, 1),
                                            py::slice(0, static_cast<py::ssize_t>(count), 1))];
    // The view already holds float32 and this type asks for no contiguity, so the cast copies
    // nothing.
    return kept.cast<py::array_t<float>>();
}

// Pushes a block and writes its cue values to the start of the four given
// arrays, each with room for the block's length; returns how many.
std::int64_t pushInto(BoundStream& bound, const SampleArray& left, const SampleArray& right,
                      CueArray& ild, CueArray& itd, CueArray& ic, CueArray& power) {
    const std::int64_t n = checkedLength(left, right);
    // Braced initialisers are evaluated from left to right, and all four arrays are checked before
    // the push begins; an unsuitable one thus throws while the stream has not yet taken the block.
    const CueSeries out{roomFor(ild, n, "ild"), roomFor(itd, n, "itd"), roomFor(ic, n, "ic"),
                        roomFor(power, n, "power"), 0};
    return pushBlock(bound, left, right, n, out);
}

}  // namespace

void bindCueStream(py::module_& module) {
    py::class_<BoundStream>(module, "CueStream", R"(The cue analysis as a stream.

Made from the program's numeric parameters; takes the two channels in
blocks of any size and hands out each cue value as soon as it is defined
(value k needs the samples up to k + 2*maxitds). The values equal those
of the program on the whole signal, bit for bit, however it is cut.)")
        .def(py::init([](std::int32_t fs, float maxild, std::int32_t maxitds, float a, float a1,
                         float a2, const std::string& kernels) {
                 return new BoundStream(cueParams(fs, maxild, maxitds, a, a1, a2),
                                        kernelsNamed(kernels));
             }),
             py::arg("fs"), py::arg("maxild"), py::arg("maxitds"), py::arg("a"), py::arg("a1"),
             py::arg("a2"), py::arg("kernels") = "fastest")
        .def("push", &push, py::arg("left"), py::arg("right"),
             "Append a block of each channel; returns the values it defines as a "
             "(4, count) float32 array: ILD, ITD, IC, power.")
        .def("push_into", &pushInto, py::arg("left"), py::arg("right"),
             py::arg("ild").noconvert(), py::arg("itd").noconvert(), py::arg("ic").noconvert(),
             py::arg("power").noconvert(),
             "Append a block; write the values it defines to the start of ild, itd, ic "
             "and power (writable float32 arrays with room for the block's length); "
             "returns how many.")
        .def(
            "finish", [](BoundStream& bound) { return bound.stream.finish(); },
            "End the stream: False when it held fewer than 2*maxitds samples per "
            "channel (no cue values), True otherwise.")
        .def_property_readonly("lag_range",
                               [](const BoundStream& bound) { return bound.stream.lagRange(); })
        .def_property_readonly(
            "samples_pushed", [](const BoundStream& bound) { return bound.stream.samplesPushed(); })
        .def_property_readonly(
            "values_handed_out",
            [](const BoundStream& bound) { return bound.stream.valuesHandedOut(); })
        .def_readonly("kernel_set", &BoundStream::kernelSet);

    // A function of the whole signal rather than a method of CueStream: parameters and result are
    // local to each call, so it needs no lock like BoundStream's.
    module.def(
        "refined_cues",
        [](SampleArray left, SampleArray right, std::int32_t fs, float maxild,
           std::int32_t maxitds, float a, float a1, float a2) {
            const std::int64_t n = checkedLength(left, right);
            const CueParams params = cueParams(fs, maxild, maxitds, a, a1, a2);
            // Declared outside the inner block so that the result outlives the release of the
            // interpreter lock.
            RefinedCueSeries refined;
            {
                py::gil_scoped_release unlocked;
                refined = refinedCues(params, left.data(), right.data(), n);
            }
            // Creating numpy arrays needs the interpreter lock, which the end of the block above
            // has taken back. The values are then copied, as the vectors die with this call.
            py::array_t<float> itd(static_cast<py::ssize_t>(refined.itd.size()));
            py::array_t<float> ic(static_cast<py::ssize_t>(refined.ic.size()));
            std::copy(refined.itd.begin(), refined.itd.end(), itd.mutable_data());
            std::copy(refined.ic.begin(), refined.ic.end(), ic.mutable_data());
            return py::make_tuple(itd, ic);
        },
        py::arg("left"), py::arg("right"), py::arg("fs"), py::arg("maxild"), py::arg("maxitds"),
        py::arg("a"), py::arg("a1"), py::arg("a2"),
        "The ITD (ms) and IC of every cue value at its peak refined between whole lags "
        "(the parabola through the peak and its neighbours), as two float32 arrays.");
}
