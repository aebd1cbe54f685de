// The Python extension vannorel._core: each file of this folder binds one
// part of the analysis and is registered in module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace vannorel {
struct LagKernels;
}

// Kernel sets by name: "fastest" (the default), "avx2", "sse2", "portable".
// Throws std::invalid_argument for a name this processor or build lacks.
const vannorel::LagKernels& kernelsNamed(const std::string& name);

void bindKernelSets(pybind11::module_& module);  // kernel_binding.cpp
void bindCueStream(pybind11::module_& module);   // stream_binding.cpp
void bindBandAnalysis(pybind11::module_& module);  // band_binding.cpp
void bindNumerics(pybind11::module_& module);      // numerics_binding.cpp
