// Entry point of the extension vannorel._core.
#include "bindings.h"
#include "vannorel/analysis/time_constants.h"

using namespace vannorel;

// The name _core must match that of the built extension, since the interpreter finds the init
// function by it; an exception from one of these calls makes the import fail.
PYBIND11_MODULE(_core, module) {
    module.doc() = "The cue analysis of vannorel, run in-process on numpy arrays.";
    bindKernelSets(module);
    bindCueStream(module);
    bindBandAnalysis(module);
    bindNumerics(module);
    // By the formula below, tau_ms = 10 at fs = 1000 gives 1 - exp(-0.1), about 0.095.
    module.def("smoothing_constant", &smoothingConstant, pybind11::arg("tau_ms"),
               pybind11::arg("fs"),
               "The single-precision smoothing constant 1 - exp(-1000 / (tau_ms fs)) of a "
               "time constant, as the analysis takes it; ValueError unless tau_ms >= 0 and "
               "fs > 0.");
}
