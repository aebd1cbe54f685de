// Reading the arguments of the MEX functions: the two channels, the
// sampling frequency and the options struct, into the parameters of the
// analysis. Every failure throws ArgumentError with the message the user
// sees; the functions turn it into a MATLAB error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

#include "vannorel/analysis/cue_analysis.h"

namespace vannorel {

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The samples of one channel as single-precision values (doubles rounded to
// the nearest single, as the program's sample file holds them).
std::vector<float> channelSamples(const mxArray* channel, const char* name);

// A positive whole sampling frequency.
std::int32_t samplingFrequency(const mxArray* fs);

// The options struct by field name (empty when the argument is absent);
// a field outside known is refused by name.
std::map<std::string, const mxArray*> optionFields(const mxArray* options,
                                                   std::initializer_list<const char*> known);

// A finite real scalar option, or fallback when it is absent.
double numberOption(const std::map<std::string, const mxArray*>& fields, const char* name,
                    double fallback);

// A text option, or fallback when it is absent.
std::string textOption(const std::map<std::string, const mxArray*>& fields, const char* name,
                       const std::string& fallback);

// The smoothing constant of a time constant in ms at fs Hz, as the library
// computes it (1 - exp(-1 / (tau fs)), rounded to single; 1 for 0 ms);
// refuses a negative time constant.
float timeConstantOption(double tauMs, std::int32_t fs);

// The lag range in samples of a largest ITD in ms: the nearest whole number.
std::int32_t lagRange(double maxItdMs, std::int32_t fs);

// The cue parameters of the options: maxild or max_ild_db (default 40 dB);
// maxitds (samples) or max_itd_ms (default 1 ms); a, a1, a2 or tau_ic_ms,
// tau_ild_ms, tau_itd_ms (default 10 ms each). Giving both forms of one
// parameter is refused.
CueParams cueParameters(const std::map<std::string, const mxArray*>& fields, std::int32_t fs);

// The option names cueParameters reads.
#define VANNOREL_CUE_OPTION_NAMES                                                        \
    "maxild", "max_ild_db", "maxitds", "max_itd_ms", "a", "a1", "a2", "tau_ic_ms",     \
        "tau_ild_ms", "tau_itd_ms"

// A new single-precision column vector holding values.
mxArray* singleColumn(const float* values, std::int64_t count);
// A new double-precision column vector holding values.
mxArray* doubleColumn(const std::vector<double>& values);

// Runs body; an exception it throws becomes a MATLAB error with the given
// identifier, raised once every C++ object of body is gone.
template <class Body>
void runMexFunction(const char* identifier, Body body) {
    static char message[1024];
    message[0] = '\0';
    try {
        body();
    } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message, "out of memory");
    } catch (const std::exception& error) {
        std::snprintf(message, sizeof message, "%s", error.what());
    }
    if (message[0] != '\0') {
        mexErrMsgIdAndTxt(identifier, "%s", message);
    }
}

}  // namespace vannorel
