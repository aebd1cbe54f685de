/*
 * Carries values between MATLAB arrays and the plain C++ types the analysis takes. optionFields
 * checks the options struct once and returns a map of the fields that are set; numberOption and
 * textOption look names up in that map, and cueParameters combines them with the sampling
 * frequency. The map only borrows its mxArray pointers, so it must not outlive the struct it came
 * from. Results go back as newly created column arrays.
 */
#include "mex_arguments.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "vannorel/analysis/time_constants.h"

namespace vannorel {

namespace {

// Integer classes fail this test, and so do logicals, which numberOption lets in separately.
// Sparse and complex arrays are refused because channelSamples reads the data as one dense run of
// real values.
bool isRealNumeric(const mxArray* value) {
    return (mxIsDouble(value) || mxIsSingle(value)) && !mxIsComplex(value) &&
           !mxIsSparse(value);
}

}  // namespace

std::vector<float> channelSamples(const mxArray* channel, const char* name) {
    const std::size_t rows = mxGetM(channel);
    const std::size_t columns = mxGetN(channel);
    // mxGetN multiplies the dimensions after the first, so a 1x1x5 array reports 1 by 5 and only
    // the dimension count refuses it. Empty arrays such as 0x0 pass and give no samples.
    if (!isRealNumeric(channel) || mxGetNumberOfDimensions(channel) != 2 ||
        (rows != 1 && columns != 1 && rows * columns != 0)) {
        throw ArgumentError(std::string(name) +
                            " must be a real single or double vector of samples");
    }
    const std::size_t n = mxGetNumberOfElements(channel);
    std::vector<float> samples(n);
    if (mxIsSingle(channel)) {
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (n > 0) std::memcpy(samples.data(), mxGetData(channel), n * sizeof(float));
    } else {
        const double* values = static_cast<const double*>(mxGetData(channel));
        for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(values[i]);
    }
    return samples;
}

std::int32_t samplingFrequency(const mxArray* fs) {
    if (!isRealNumeric(fs) || mxGetNumberOfElements(fs) != 1) {
        throw ArgumentError("fs must be a real scalar (the sampling frequency in Hz)");
    }
    const double value = mxGetScalar(fs);
    // The negated range also refuses NaN, which fails both comparisons. Infinity fails the upper
    // bound, so the cast below stays in range; 44100.5 passes the range and fails the floor test.
    if (!(value >= 1 && value <= std::numeric_limits<std::int32_t>::max()) ||
        value != std::floor(value)) {
        throw ArgumentError("fs must be a positive whole number of Hz");
    }
    return static_cast<std::int32_t>(value);
}

std::map<std::string, const mxArray*> optionFields(const mxArray* options,
                                                   std::initializer_list<const char*> known) {
    std::map<std::string, const mxArray*> fields;
    if (options == nullptr) return fields;
    if (!mxIsStruct(options) || mxGetNumberOfElements(options) != 1) {
        throw ArgumentError("options must be a scalar struct");
    }
    for (int i = 0; i < mxGetNumberOfFields(options); ++i) {
        const std::string name = mxGetFieldNameByNumber(options, i);
        bool isKnown = false;
        for (const char* k : known) isKnown = isKnown || name == k;
        if (!isKnown) {
            std::string list;
            for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            throw ArgumentError("unknown option '" + name + "' (the options are " + list + ")");
        }
        const mxArray* value = mxGetFieldByNumber(options, 0, i);
        // A field set to [] counts as absent, so its default applies and refuseBoth does not see
        // it. The name check comes first, so an unknown field is refused even when empty.
        if (value != nullptr && !mxIsEmpty(value)) fields[name] = value;
    }
    return fields;
}

double numberOption(const std::map<std::string, const mxArray*>& fields, const char* name,
                    double fallback) {
    const auto found = fields.find(name);
    if (found == fields.end()) return fallback;
    const mxArray* value = found->second;
    // The element count is tested before mxGetScalar, which reads just the first element. Logicals
    // are let in, so true reads as 1.
    if (!(isRealNumeric(value) || mxIsLogical(value)) || mxGetNumberOfElements(value) != 1 ||
        !std::isfinite(mxGetScalar(value))) {
        throw ArgumentError(std::string("option ") + name + " must be a finite real scalar");
    }
    return mxGetScalar(value);
}

std::string textOption(const std::map<std::string, const mxArray*>& fields, const char* name,
                       const std::string& fallback) {
    const auto found = fields.find(name);
    if (found == fields.end()) return fallback;
    if (!mxIsChar(found->second)) {
        throw ArgumentError(std::string("option ") + name + " must be text");
    }
    char* text = mxArrayToString(found->second);
    std::string value = text != nullptr ? text : "";
    mxFree(text);
    return value;
}

float timeConstantOption(double tauMs, std::int32_t fs) {
    if (!(tauMs >= 0)) throw ArgumentError("time constants must be 0 ms or more");
    return smoothingConstant(tauMs, fs);
}

std::int32_t lagRange(double maxItdMs, std::int32_t fs) {
    // Adding 0.5 and flooring rounds halves up: 1 ms at 44100 Hz gives 44.1, then floor(44.6) =
    // 44. The result stays a double until its range is checked, since casting too large a value to
    // int32 is undefined.
    const double samples = std::floor(maxItdMs * fs / 1000.0 + 0.5);
    if (!(maxItdMs >= 0) || samples > std::numeric_limits<std::int32_t>::max()) {
        throw ArgumentError("max_itd_ms must be 0 or more and within the lag range");
    }
    return static_cast<std::int32_t>(samples);
}

namespace {

// One parameter given in the program's form or in ms/dB, not both.
void refuseBoth(const std::map<std::string, const mxArray*>& fields, const char* raw,
                const char* timed) {
    if (fields.count(raw) != 0 && fields.count(timed) != 0) {
        throw ArgumentError(std::string("give ") + raw + " or " + timed + ", not both");
    }
}

}  // namespace

CueParams cueParameters(const std::map<std::string, const mxArray*>& fields, std::int32_t fs) {
    // These run before any lookup because the code below takes the raw form whenever it is present
    // and would silently ignore the other one.
    refuseBoth(fields, "maxild", "max_ild_db");
    refuseBoth(fields, "maxitds", "max_itd_ms");
    refuseBoth(fields, "a", "tau_ic_ms");
    refuseBoth(fields, "a1", "tau_ild_ms");
    refuseBoth(fields, "a2", "tau_itd_ms");
    CueParams params;
    params.fs = fs;
    const double maxild = numberOption(fields, "maxild", numberOption(fields, "max_ild_db", 40.0));
    params.maxild = static_cast<float>(maxild);
    if (fields.count("maxitds") != 0) {
        const double d = numberOption(fields, "maxitds", 0.0);
        if (!(d >= 0 && d <= std::numeric_limits<std::int32_t>::max()) || d != std::floor(d)) {
            throw ArgumentError("option maxitds must be a whole number of samples, 0 or more");
        }
        params.maxitds = static_cast<std::int32_t>(d);
    } else {
        params.maxitds = lagRange(numberOption(fields, "max_itd_ms", 1.0), fs);
    }
    // A raw constant is only narrowed to float, while a time is converted with fs. With neither
    // given the 10 ms default applies, which spans 441 samples at 44100 Hz.
    const auto constant = [&](const char* raw, const char* timed) {
        if (fields.count(raw) != 0) return static_cast<float>(numberOption(fields, raw, 0.0));
        return timeConstantOption(numberOption(fields, timed, 10.0), fs);
    };
    params.a = constant("a", "tau_ic_ms");
    params.a1 = constant("a1", "tau_ild_ms");
    params.a2 = constant("a2", "tau_itd_ms");
    return params;
}

// count may be smaller than the buffer behind values: vannorel_cues sizes its buffers for the
// whole signal and passes the number of values the stream produced. A count of 0 gives a 0x1
// array.
mxArray* singleColumn(const float* values, std::int64_t count) {
    mxArray* column = mxCreateNumericMatrix(static_cast<mwSize>(count), 1, mxSINGLE_CLASS, mxREAL);
    if (count > 0) {
        std::memcpy(mxGetData(column), values, static_cast<std::size_t>(count) * sizeof(float));
    }
    return column;
}

mxArray* doubleColumn(const std::vector<double>& values) {
    mxArray* column = mxCreateDoubleMatrix(values.size(), 1, mxREAL);
    if (!values.empty()) {
        std::memcpy(mxGetData(column), values.data(), values.size() * sizeof(double));
    }
    return column;
}

}  // namespace vannorel
