// Smoothing constants from time constants: the exponential averages of the
// analysis weigh each new sample with alpha and the past with 1 - alpha.
#pragma once

namespace vannorel {

// The smoothing constant of an exponential average with a time constant of
// tauMs milliseconds at fs Hz, rounded to single as the analysis takes it:
//     alpha = 1 - exp(-1 / (tau fs)),  tau = tauMs / 1000 seconds,
// so that an impulse decays to 1/e of its weight after tau fs samples.
// tauMs = 0 gives 1 (no memory), an infinite tauMs 0. The same bits on every
// target (no C library exponential). Throws std::invalid_argument unless
// tauMs >= 0 and fs > 0 (NaN neither).
float smoothingConstant(double tauMs, double fs);

}  // namespace vannorel
