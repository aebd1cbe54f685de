// Entry point of the extension vannorel._core.
#include "bindings.h"

using namespace vannorel;

PYBIND11_MODULE(_core, module) {
    module.doc() = "The cue analysis of vannorel, run in-process on numpy arrays.";
    bindKernelSets(module);
    bindCueStream(module);
    bindBandAnalysis(module);
}
