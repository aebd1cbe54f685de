// Numerics of the package's own summaries that must keep the same bits on
// every target: the circular mean (circular_mean.h) and e^x from the
// portable functions, for numpy arrays of double.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>

#include "bindings.h"
#include "vannorel/numerics/circular_mean.h"
#include "vannorel/numerics/portable_math.h"

using namespace vannorel;

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Taking weights as a plain object lets None be told apart from an array; anything else is
// converted in the body.
py::tuple meanOf(DoubleArray values, py::object weights, double period) {
    if (values.ndim() != 1) throw std::invalid_argument("the values must be 1-D");
    const std::size_t n = static_cast<std::size_t>(values.size());
    CircularMean mean{};
    if (weights.is_none()) {
        mean = circularMean(values.data(), nullptr, n, period);
    } else {
        // The converted array must stay in a local variable, as it owns the memory that w.data()
        // points to during the call.
        DoubleArray w = weights.cast<DoubleArray>();
        if (w.ndim() != 1 || static_cast<std::size_t>(w.size()) != n)
            throw std::invalid_argument("the weights must be 1-D, one per value");
        mean = circularMean(values.data(), w.data(), n, period);
    }
    return py::make_tuple(mean.centre, mean.length, mean.spread);
}

DoubleArray exponential(DoubleArray x) {
    DoubleArray out(x.request().shape);
    const double* in = x.data();
    double* to = out.mutable_data();
    // One flat index serves an array of any shape because both arrays are C-contiguous: in shape
    // (2, 3), element [1][0] is number 3 in each.
    for (py::ssize_t i = 0; i < x.size(); ++i) {
        // The negated test also rejects NaN, for which both comparisons are false. Within the open
        // range the result stays a normal double, from about 1e-304 to 1e304; 700 itself is
        // refused.
        if (!(in[i] > -700.0 && in[i] < 700.0))
            throw std::invalid_argument("portable_exp takes arguments within +-700");
        to[i] = portableExp(in[i]);
    }
    return out;
}

}  // namespace

void bindNumerics(py::module_& module) {
    // The required period follows the optional weights, so callers without weights name it, as in
    // circular_mean(v, period=360); a second positional argument would be taken as the weights.
    module.def("circular_mean", &meanOf, py::arg("values"), py::arg("weights") = py::none(),
               py::arg("period"),
               "(centre, length, spread) of the values modulo period: the direction of the "
               "weighted mean of their unit vectors, in (-period/2, period/2], its length, "
               "and the circular standard deviation in the values' unit. Non-finite values "
               "are left out; NaN where none is left. The same bits on every target.");
    module.def("portable_exp", &exponential, py::arg("x"),
               "e^x elementwise (|x| < 700) from the basic operations only: the same bits "
               "on every target.");
}
