// maps = vannorel_bands(left, right, fs, options)
//
// The per-band cue maps of two channels: a gammatone filterbank on the
// ERB-number scale, every band analysed by the program's analysis on its
// band signal, the bands in parallel threads (the same bits for any number
// of them), as the Python package's analyze_bands computes them. maps is a
// struct: cf (Hz, a column), time (s, a column), ild, itd, ic and power
// (single, bands x times; value (b, j) at time(j)), fs, hop (samples),
// maxitds and the units unit_ild, unit_itd, unit_ic, unit_power, unit_time.
//
// options (a struct, optional), with the package's defaults: low_hz 80,
// high_hz 8000, bands_per_erb 1; envelope 'none', 'all' or 'above' (bands
// from envelope_above_hz 1500 up take their cues from the envelope,
// low-passed at envelope_cutoff_hz 1000); hop_ms 10 (0: every value);
// tau_cycles (instead of the tau_*_ms: that many periods of each band's
// centre frequency); jobs (threads; default: the CPUs this process may
// use); and the options of vannorel_cues.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mex.h"

#include "mex_arguments.h"
#include "vannorel/bands/band_analysis.h"
#include "vannorel/bands/filterbank.h"

namespace vannorel {
namespace {

const char* const unitNames[][2] = {{"unit_ild", "dB"}, {"unit_itd", "ms"}, {"unit_ic", "1"},
                                    {"unit_power", "squared sample units"},
                                    {"unit_time", "s"}};

std::vector<BandSetup> bandSetups(const std::map<std::string, const mxArray*>& fields,
                                  std::int32_t fs) {
    const double low = numberOption(fields, "low_hz", 80.0);
    const double high = numberOption(fields, "high_hz", 8000.0);
    const double density = numberOption(fields, "bands_per_erb", 1.0);
    const std::vector<double> cf = erbSpacedFrequencies(low, high, density);
    if (cf.empty()) {
        throw ArgumentError("no bands from low_hz to high_hz at bands_per_erb "
                            "(need 0 < low_hz <= high_hz and a positive density)");
    }
    if (!(cf.back() < fs / 2.0)) {
        throw ArgumentError("the highest centre frequency, " +
                            std::to_string(static_cast<long>(std::lround(cf.back()))) +
                            " Hz, must lie below half the sampling frequency: lower high_hz");
    }
    const std::string envelope = textOption(fields, "envelope", "none");
    double envelopeAbove = -1.0;
    if (envelope == "all") {
        envelopeAbove = 0.0;
    } else if (envelope == "above") {
        envelopeAbove = numberOption(fields, "envelope_above_hz", 1500.0);
    } else if (envelope != "none") {
        throw ArgumentError("option envelope must be 'none', 'all' or 'above', not '" +
                            envelope + "'");
    }
    const double cutoff = numberOption(fields, "envelope_cutoff_hz", 1000.0);
    std::vector<BandSetup> bands =
        makeBandSetups(cf, cueParameters(fields, fs), envelopeAbove, cutoff);
    if (fields.count("tau_cycles") != 0) {
        for (const char* timed : {"a", "a1", "a2", "tau_ic_ms", "tau_ild_ms", "tau_itd_ms"}) {
            if (fields.count(timed) != 0) {
                throw ArgumentError(std::string("give tau_cycles or ") + timed + ", not both");
            }
        }
        const double cycles = numberOption(fields, "tau_cycles", 0.0);
        if (!(cycles > 0)) throw ArgumentError("option tau_cycles must be more than 0");
        for (BandSetup& band : bands) {
            const float alpha = timeConstantOption(1000.0 * cycles / band.cf, fs);
            band.params.a = band.params.a1 = band.params.a2 = alpha;
        }
    }
    return bands;
}

void computeBands(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < 3 || nrhs > 4) {
        throw ArgumentError("usage: maps = vannorel_bands(left, right, fs, options)");
    }
    if (nlhs > 1) throw ArgumentError("vannorel_bands gives one output, a struct");
    const std::vector<float> left = channelSamples(prhs[0], "left");
    const std::vector<float> right = channelSamples(prhs[1], "right");
    if (left.size() != right.size()) {
        throw ArgumentError("left and right must hold the same number of samples");
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        // a NaN or infinity would stay in a band's recursive filter
        if (!std::isfinite(left[i]) || !std::isfinite(right[i])) {
            throw ArgumentError("the signal holds a non-finite sample (NaN or infinity) at "
                                "sample " + std::to_string(i + 1));
        }
    }
    const std::int32_t fs = samplingFrequency(prhs[2]);
    const auto fields = optionFields(
        nrhs == 4 ? prhs[3] : nullptr,
        {VANNOREL_CUE_OPTION_NAMES, "low_hz", "high_hz", "bands_per_erb", "envelope",
         "envelope_above_hz", "envelope_cutoff_hz", "hop_ms", "tau_cycles", "jobs"});
    std::vector<BandSetup> setups = bandSetups(fields, fs);
    const double hopMs = numberOption(fields, "hop_ms", 10.0);
    if (!(hopMs >= 0)) throw ArgumentError("option hop_ms must be 0 (every value) or more");
    const auto hop = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::floor(hopMs * fs / 1000.0 + 0.5)));
    const double jobs = numberOption(fields, "jobs", availableCpus());
    if (!(jobs >= 1 && jobs <= 4096) || jobs != std::floor(jobs)) {
        throw ArgumentError("option jobs must be a whole number of threads, 1 or more");
    }

    const auto n = static_cast<std::int64_t>(left.size());
    const std::int64_t maxitds = setups.front().params.maxitds;
    if (n < 2 * maxitds) {
        throw ArgumentError("the signal holds " + std::to_string(n) +
                            " samples per channel, fewer than the " +
                            std::to_string(2 * maxitds) + " that a lag range of " +
                            std::to_string(maxitds) + " samples needs");
    }
    std::vector<double> cf;
    for (const BandSetup& band : setups) cf.push_back(band.cf);
    BandAnalysis analysis(std::move(setups), hop, static_cast<int>(jobs), SelectionRule());
    analysis.expectSamples(n);
    analysis.push(left.data(), right.data(), n);
    analysis.finish();

    const auto bands = static_cast<std::size_t>(analysis.bandCount());
    const std::size_t count = analysis.series(0).ic.size();  // the values at the hop
    static const char* names[] = {"cf", "time", "ild", "itd", "ic", "power", "fs", "hop",
                                  "maxitds", "unit_ild", "unit_itd", "unit_ic", "unit_power",
                                  "unit_time"};
    mxArray* maps = mxCreateStructMatrix(1, 1, sizeof names / sizeof names[0], names);
    plhs[0] = maps;
    std::vector<double> time(count);
    for (std::size_t j = 0; j < count; ++j) {
        time[j] = static_cast<double>(static_cast<std::int64_t>(j) * hop + maxitds) / fs;
    }
    mxSetField(maps, 0, "cf", doubleColumn(cf));
    mxSetField(maps, 0, "time", doubleColumn(time));
    const char* series[] = {"ild", "itd", "ic", "power"};
    std::vector<mxArray*> matrices;
    for (const char* name : series) {
        mxArray* matrix = mxCreateNumericMatrix(bands, count, mxSINGLE_CLASS, mxREAL);
        mxSetField(maps, 0, name, matrix);
        matrices.push_back(matrix);
    }
    for (std::size_t b = 0; b < bands; ++b) {
        BandSeries values = analysis.takeSeries(static_cast<std::int64_t>(b));
        const std::vector<float>* rows[] = {&values.ild, &values.itd, &values.ic, &values.power};
        for (std::size_t s = 0; s < 4; ++s) {
            float* out = static_cast<float*>(mxGetData(matrices[s]));
            for (std::size_t j = 0; j < count; ++j) out[b + j * bands] = (*rows[s])[j];
        }
    }
    mxSetField(maps, 0, "fs", mxCreateDoubleScalar(fs));
    mxSetField(maps, 0, "hop", mxCreateDoubleScalar(static_cast<double>(hop)));
    mxSetField(maps, 0, "maxitds", mxCreateDoubleScalar(static_cast<double>(maxitds)));
    for (const auto& unit : unitNames) mxSetField(maps, 0, unit[0], mxCreateString(unit[1]));
}

}  // namespace
}  // namespace vannorel

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    vannorel::runMexFunction("vannorel:bands", [&] { vannorel::computeBands(nlhs, plhs, nrhs, prhs); });
}
