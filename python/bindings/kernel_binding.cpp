// Choosing the kernel set by name (every set gives the same bits).
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"
#include "vannorel/analysis/kernel_sets.h"

using namespace vannorel;

namespace {

// Both callers below take null as a name that cannot be used: one leaves it out, the other throws.
const LagKernels* kernelsOrNull(const std::string& name) {
    return lagKernelsNamed(name.c_str());
}

std::vector<std::string> availableKernelSets() {
    std::vector<std::string> names;
    // The order here is the order Python sees, so a new set belongs at its place by speed;
    // "fastest" is absent because it is an alias for one of these sets.
    for (const char* name : {"avx512", "avx2", "sse2", "portable"}) {
        if (kernelsOrNull(name) != nullptr) names.emplace_back(name);
    }
    return names;
}

}  // namespace

const LagKernels& kernelsNamed(const std::string& name) {
    const LagKernels* kernels = kernelsOrNull(name);
    if (kernels == nullptr) {
        // pybind11 turns std::invalid_argument into a Python ValueError that carries this message.
        throw std::invalid_argument("no kernel set '" + name +
                                    "' on this processor (fastest, avx512, avx2, sse2 or portable)");
    }
    return *kernels;
}

void bindKernelSets(pybind11::module_& module) {
    module.def("kernel_sets", &availableKernelSets,
               "Names of the kernel sets this processor runs, fastest first.");
    module.def(
        "fastest_kernel_set", [] { return std::string(fastestLagKernels().name); },
        "Name of the kernel set chosen by default.");
}
