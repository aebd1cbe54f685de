// The per-band analysis in vannorel._core: erb_spaced_frequencies,
// available_cpus and BandAnalysis. The package's bands.py builds the band
// setups and the arrays; this file only hands the C++ objects over. Every
// call runs with the interpreter lock released and the analysis's own lock
// held, so threads may share one analysis.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "vannorel/bands/band_analysis.h"
#include "bindings.h"
#include "vannorel/bands/filterbank.h"
#include "vannorel/numerics/histogram_modes.h"

using namespace vannorel;

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The match is exact and case-sensitive. pybind11 turns the invalid_argument thrown for another
// name into a Python ValueError.
BandCueSource cueSource(const std::string& name) {
    if (name == "fine") return BandCueSource::fine;
    if (name == "envelope") return BandCueSource::envelope;
    if (name == "both") return BandCueSource::both;
    throw std::invalid_argument("a band's cues come from fine, envelope or both, not " + name);
}

std::vector<BandSetup> makeSetups(std::int32_t fs, const std::vector<double>& cf, float maxild,
                                  std::int32_t maxitds, const std::vector<float>& a,
                                  const std::vector<float>& a1, const std::vector<float>& a2,
                                  const std::vector<bool>& envelope, double envelopeCutoff,
                                  const std::vector<std::int64_t>& warmup,
                                  const std::vector<std::string>& cues, double headItdMs,
                                  double envelopeMeanCutoff, const std::vector<bool>& guided) {
    const std::size_t n = cf.size();
    // The loop below indexes these lists without bounds checks, so their lengths must be settled
    // here. cues and guided may also be empty, which stands for the default in every band; a list
    // of any other wrong length is refused.
    if (a.size() != n || a1.size() != n || a2.size() != n || envelope.size() != n ||
        warmup.size() != n || (!cues.empty() && cues.size() != n) ||
        (!guided.empty() && guided.size() != n)) {
        throw std::invalid_argument("every per-band list needs one entry per band");
    }
    std::vector<BandSetup> bands(n);
    for (std::size_t b = 0; b < n; ++b) {
        bands[b].cf = cf[b];
        bands[b].envelope = envelope[b];
        bands[b].envelopeCutoff = envelopeCutoff;
        bands[b].warmup = warmup[b];
        // Without a cues list each band takes its cues from fine. The same holds for guided below,
        // where the empty test comes first so that an empty list is never indexed.
        bands[b].cues = cues.empty() ? BandCueSource::fine : cueSource(cues[b]);
        bands[b].headItd = headItdMs;
        bands[b].envelopeMeanCutoff = envelopeMeanCutoff;
        bands[b].guided = !guided.empty() && guided[b];
        // p is a reference, so these writes land in the setup itself. The sampling frequency, ILD
        // limit and lag range are the same in every band; only the three smoothing constants vary
        // by band.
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
    // The vector moves to the heap so that its buffer can outlive this call without copying the
    // values. The capsule deletes it when the last array using it goes away, and passing the
    // capsule as the base is what makes pybind11 refer to the buffer instead of copying it. This
    // creates Python objects, so the caller must hold the interpreter lock.
    auto* held = new std::vector<T>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, held->data(), owner);
}

// The analysis and a lock: a push runs without the interpreter lock, so two
// Python threads may reach one analysis at once. Every call takes the lock,
// waiting for it with the interpreter lock released, so that a thread that
// holds it can always finish.
struct BoundBands {
    BandAnalysis analysis;
    // A mutex can be neither copied nor moved, so a BoundBands has to be built in place, as the
    // make_unique in the constructor binding does.
    std::mutex busy;

    BoundBands(std::vector<BandSetup> bands, std::int64_t hop, int jobs, const SelectionRule& rule)
        : analysis(std::move(bands), hop, jobs, rule) {}
};

// Runs work on the analysis under its lock, without the interpreter lock;
// work touches no Python object.
template <class Work>
void withAnalysis(BoundBands& bound, Work&& work) {
    // The order of these two lines matters. Locals are destroyed in reverse, so the mutex is freed
    // before the interpreter lock is taken back. Swapped, a thread could hold the interpreter lock
    // while waiting for the mutex, and the mutex's holder could wait for the interpreter lock, so
    // neither would go on. An exception from work unwinds the same way and reaches pybind11 with
    // the interpreter lock held again.
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> hold(bound.busy);
    work(bound.analysis);
}

}  // namespace

void bindBandAnalysis(py::module_& m) {
    m.def("erb_spaced_frequencies", &erbSpacedFrequencies, py::arg("low"), py::arg("high"),
          py::arg("bands_per_erb"));
    m.def("available_cpus", &availableCpus);

    // Python's BandAnalysis is the wrapper with the lock, not the C++ class of that name. The
    // methods follow one pattern: take plain values out of the Python arguments, call the analysis
    // inside withAnalysis, and build the Python result only after it returns. A new method that
    // reaches the analysis needs the same steps.
    py::class_<BoundBands>(m, "BandAnalysis")
        .def(py::init([](std::int32_t fs, const std::vector<double>& cf, float maxild,
                         std::int32_t maxitds, const std::vector<float>& a,
                         const std::vector<float>& a1, const std::vector<float>& a2,
                         const std::vector<bool>& envelope, double envelopeCutoff,
                         const std::vector<std::int64_t>& warmup, std::int64_t hop, int jobs,
                         float icThreshold, bool rising, std::int64_t ildFineBins,
                         const std::vector<std::string>& cues, double headItdMs,
                         std::int64_t itdBinsPerLag, double envelopeMeanCutoff,
                         float envelopeIcThreshold, const std::vector<bool>& guided) {
                 SelectionRule rule;
                 rule.icThreshold = icThreshold;
                 rule.rising = rising;
                 rule.ildFineBins = ildFineBins;
                 rule.itdBinsPerLag = itdBinsPerLag;
                 rule.envelopeIcThreshold = envelopeIcThreshold;
                 // makeSetups runs before the object is built, so mismatched lists raise without
                 // leaving a half-made analysis. The arguments are matched by position, and
                 // neighbours such as a, a1 and a2 share a type, so swapping two of them here or
                 // in the py::arg list would still compile.
                 return std::make_unique<BoundBands>(
                     makeSetups(fs, cf, maxild, maxitds, a, a1, a2, envelope, envelopeCutoff,
                                warmup, cues, headItdMs, envelopeMeanCutoff, guided),
                     hop, jobs, rule);
             }),
             py::arg("fs"), py::arg("cf"), py::arg("maxild"), py::arg("maxitds"), py::arg("a"),
             py::arg("a1"), py::arg("a2"), py::arg("envelope"), py::arg("envelope_cutoff"),
             py::arg("warmup"), py::arg("hop"), py::arg("jobs"), py::arg("ic_threshold"),
             py::arg("rising"), py::arg("ild_fine_bins"),
             py::arg("cues") = std::vector<std::string>(), py::arg("head_itd_ms") = 0.0,
             py::arg("itd_bins_per_lag") = 8, py::arg("envelope_mean_cutoff") = 20.0,
             py::arg("envelope_ic_threshold") = 0.85f,
             py::arg("guided") = std::vector<bool>())
        .def("expect_samples",
             [](BoundBands& self, std::int64_t n) {
                 withAnalysis(self, [n](BandAnalysis& a) { a.expectSamples(n); });
             })
        .def("push",
             [](BoundBands& self, FloatArray left, FloatArray right) {
                 // Both channels are read with the one length n, so unequal sizes would read past
                 // the shorter array. Two empty arrays pass and push 0 samples.
                 if (left.ndim() != 1 || right.ndim() != 1 || left.size() != right.size()) {
                     throw std::invalid_argument("left and right must be 1-D and equally long");
                 }
                 // The pointers are taken while the interpreter lock is held. left and right are
                 // held by value for the whole call, which keeps their buffers alive while push
                 // runs without that lock. FloatArray has already converted other layouts and
                 // number types to contiguous floats, so l[0] to l[n - 1] are consecutive samples.
                 const float* l = left.data();
                 const float* r = right.data();
                 const auto n = static_cast<std::int64_t>(left.size());
                 withAnalysis(self, [l, r, n](BandAnalysis& a) { a.push(l, r, n); });
             })
        .def("finish",
             [](BoundBands& self) {
                 // The result is written to a C++ local inside the lock and becomes a Python bool
                 // only after the interpreter lock is back.
                 bool whole = false;
                 withAnalysis(self, [&whole](BandAnalysis& a) { whole = a.finish(); });
                 return whole;
             })
        .def_property_readonly("lag_range",
                               [](BoundBands& self) {
                                   std::int64_t d = 0;
                                   // Even this plain read waits for the analysis's lock, because
                                   // another thread may be in the middle of a push.
                                   withAnalysis(self, [&d](BandAnalysis& a) { d = a.lagRange(); });
                                   return d;
                               })
        .def_property_readonly("values_per_band",
                               [](BoundBands& self) {
                                   std::int64_t n = 0;
                                   withAnalysis(self,
                                                [&n](BandAnalysis& a) { n = a.valuesPerBand(); });
                                   return n;
                               })
        .def("take_series",
             [](BoundBands& self, std::int64_t b) {
                 BandSeries s;
                 withAnalysis(self, [&s, b](BandAnalysis& a) { s = a.takeSeries(b); });
                 // The dict is made outside withAnalysis because it needs the interpreter lock. By
                 // now s belongs to this call alone, so its vectors can be moved into the arrays
                 // without the analysis's lock. Each array takes its length from its own vector,
                 // and its dtype from that vector's element type.
                 py::dict d;
                 d["ild"] = ownedArray(std::move(s.ild));
                 d["itd"] = ownedArray(std::move(s.itd));
                 d["ic"] = ownedArray(std::move(s.ic));
                 d["power"] = ownedArray(std::move(s.power));
                 d["fine_itd"] = ownedArray(std::move(s.fineItd));
                 d["fine_ic"] = ownedArray(std::move(s.fineIc));
                 d["envelope_itd"] = ownedArray(std::move(s.envelopeItd));
                 d["envelope_ic"] = ownedArray(std::move(s.envelopeIc));
                 d["cue_itd"] = ownedArray(std::move(s.cueItd));
                 d["cue_ic"] = ownedArray(std::move(s.cueIc));
                 d["ambiguous"] = ownedArray(std::move(s.ambiguous));
                 return d;
             })
        .def("statistics", [](BoundBands& self, std::int64_t b) {
            BandStatistics s;
            // The result is assigned to a local, so moving the count vectors into arrays below
            // touches only this call's own object. The scalars are converted to Python numbers one
            // by one.
            withAnalysis(self, [&s, b](BandAnalysis& a) { s = a.statistics(b); });
            py::dict d;
            d["values"] = s.values;
            d["coherent"] = s.coherent;
            d["itd_counts"] = ownedArray(std::move(s.itdCounts));
            d["ild_counts"] = ownedArray(std::move(s.ildCounts));
            d["ild_limit"] = s.ildLimit;
            d["ild_bin_width"] = s.ildBinWidth;
            d["ild_nan"] = s.ildNan;
            d["cue_coherent"] = s.cueCoherent;
            d["cue_ambiguous"] = s.cueAmbiguous;
            d["cue_itd_counts"] = ownedArray(std::move(s.cueItdCounts));
            d["cue_ild_counts"] = ownedArray(std::move(s.cueIldCounts));
            d["cue_ild_nan"] = s.cueIldNan;
            d["itd_bins_per_lag"] = s.itdBinsPerLag;
            return d;
        });

    // The modes of a histogram (histogram_modes.h): a list of dicts with
    // centre and spread in bins, weight and the peak's bin.
    m.def(
        "histogram_modes",
        [](py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts,
           std::int64_t halfWidth, std::int64_t minSeparation, double valleyRatio,
           double minShare) {
            // The size passed on below is the total number of elements, so a 2-D array would
            // otherwise be read as one long histogram. This function uses no BandAnalysis, so it
            // takes no analysis lock, and it keeps the interpreter lock throughout.
            if (counts.ndim() != 1) throw std::invalid_argument("the counts must be 1-D");
            ModeRule rule;
            rule.halfWidth = halfWidth;
            rule.minSeparation = minSeparation;
            rule.valleyRatio = valleyRatio;
            rule.minShare = minShare;
            const std::vector<HistogramMode> modes =
                histogramModes(counts.data(), static_cast<std::int64_t>(counts.size()), rule);
            py::list out;
            for (const HistogramMode& mode : modes) {
                // Each mode needs a dict of its own: the list stores references, so one reused
                // dict would show the last mode in every entry. When no modes are found the list
                // is empty.
                py::dict d;
                d["centre"] = mode.centre;
                d["weight"] = mode.weight;
                d["spread"] = mode.spread;
                d["peak"] = mode.peak;
                out.append(d);
            }
            return out;
        },
        py::arg("counts"), py::arg("half_width"), py::arg("min_separation"),
        py::arg("valley_ratio"), py::arg("min_share"));
}
