// The per-band analysis in vannorel._core: erb_spaced_frequencies,
// available_cpus and BandAnalysis. The package's bands.py builds the band
// setups and the arrays; this file only hands the C++ objects over. Samples
// are pushed with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "vannorel/bands/band_analysis.h"
#include "bindings.h"
#include "vannorel/bands/filterbank.h"

using namespace vannorel;

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::vector<BandSetup> makeSetups(std::int32_t fs, const std::vector<double>& cf, float maxild,
                                  std::int32_t maxitds, const std::vector<float>& a,
                                  const std::vector<float>& a1, const std::vector<float>& a2,
                                  const std::vector<bool>& envelope, double envelopeCutoff,
                                  const std::vector<std::int64_t>& warmup) {
    const std::size_t n = cf.size();
    if (a.size() != n || a1.size() != n || a2.size() != n || envelope.size() != n ||
        warmup.size() != n) {
        throw std::invalid_argument("every per-band list needs one entry per band");
    }
    std::vector<BandSetup> bands(n);
    for (std::size_t b = 0; b < n; ++b) {
        bands[b].cf = cf[b];
        bands[b].envelope = envelope[b];
        bands[b].envelopeCutoff = envelopeCutoff;
        bands[b].warmup = warmup[b];
        CueParams& p = bands[b].params;
        p.fs = fs;
        p.maxild = maxild;
        p.maxitds = maxitds;
        p.a = a[b];
        p.a1 = a1[b];
        p.a2 = a2[b];
    }
    return bands;
}

// Moves a vector into a numpy array that owns it.
template <class T>
py::array_t<T> ownedArray(std::vector<T>&& values) {
    auto* held = new std::vector<T>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, held->data(), owner);
}

}  // namespace

void bindBandAnalysis(py::module_& m) {
    m.def("erb_spaced_frequencies", &erbSpacedFrequencies, py::arg("low"), py::arg("high"),
          py::arg("bands_per_erb"));
    m.def("available_cpus", &availableCpus);

    py::class_<BandAnalysis>(m, "BandAnalysis")
        .def(py::init([](std::int32_t fs, const std::vector<double>& cf, float maxild,
                         std::int32_t maxitds, const std::vector<float>& a,
                         const std::vector<float>& a1, const std::vector<float>& a2,
                         const std::vector<bool>& envelope, double envelopeCutoff,
                         const std::vector<std::int64_t>& warmup, std::int64_t hop, int jobs,
                         float icThreshold, bool rising, std::int64_t ildFineBins) {
                 SelectionRule rule;
                 rule.icThreshold = icThreshold;
                 rule.rising = rising;
                 rule.ildFineBins = ildFineBins;
                 return std::make_unique<BandAnalysis>(
                     makeSetups(fs, cf, maxild, maxitds, a, a1, a2, envelope, envelopeCutoff,
                                warmup),
                     hop, jobs, rule);
             }),
             py::arg("fs"), py::arg("cf"), py::arg("maxild"), py::arg("maxitds"), py::arg("a"),
             py::arg("a1"), py::arg("a2"), py::arg("envelope"), py::arg("envelope_cutoff"),
             py::arg("warmup"), py::arg("hop"), py::arg("jobs"), py::arg("ic_threshold"),
             py::arg("rising"), py::arg("ild_fine_bins"))
        .def("expect_samples", &BandAnalysis::expectSamples)
        .def("push",
             [](BandAnalysis& self, FloatArray left, FloatArray right) {
                 if (left.ndim() != 1 || right.ndim() != 1 || left.size() != right.size()) {
                     throw std::invalid_argument("left and right must be 1-D and equally long");
                 }
                 const float* l = left.data();
                 const float* r = right.data();
                 const auto n = static_cast<std::int64_t>(left.size());
                 py::gil_scoped_release unlocked;
                 self.push(l, r, n);
             })
        .def("finish", &BandAnalysis::finish)
        .def_property_readonly("lag_range", &BandAnalysis::lagRange)
        .def_property_readonly("values_per_band", &BandAnalysis::valuesPerBand)
        .def("take_series",
             [](BandAnalysis& self, std::int64_t b) {
                 BandSeries s = self.takeSeries(b);
                 py::dict d;
                 d["ild"] = ownedArray(std::move(s.ild));
                 d["itd"] = ownedArray(std::move(s.itd));
                 d["ic"] = ownedArray(std::move(s.ic));
                 d["power"] = ownedArray(std::move(s.power));
                 return d;
             })
        .def("statistics", [](const BandAnalysis& self, std::int64_t b) {
            const BandStatistics& s = self.statistics(b);
            py::dict d;
            d["values"] = s.values;
            d["coherent"] = s.coherent;
            d["itd_counts"] = ownedArray(std::vector<std::int64_t>(s.itdCounts));
            d["ild_counts"] = ownedArray(std::vector<std::int64_t>(s.ildCounts));
            d["ild_limit"] = s.ildLimit;
            d["ild_bin_width"] = s.ildBinWidth;
            d["ild_nan"] = s.ildNan;
            return d;
        });
}
