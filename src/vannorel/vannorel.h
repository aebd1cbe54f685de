// What most programs that use the library need: the whole-signal analysis
// and its records, the stream, the per-band analysis with its filterbank,
// and the smoothing constant of a time constant. Everything is in namespace
// vannorel; the headers of each layer can also be included one by one.
#pragma once

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/analysis/signal_records.h"
#include "vannorel/analysis/time_constants.h"
#include "vannorel/bands/band_analysis.h"
#include "vannorel/bands/filterbank.h"
