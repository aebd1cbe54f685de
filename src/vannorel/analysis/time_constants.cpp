#include "vannorel/analysis/time_constants.h"

#include <stdexcept>

#include "vannorel/numerics/portable_math.h"

namespace vannorel {

float smoothingConstant(double tauMs, double fs) {
    if (!(tauMs >= 0.0) || !(fs > 0.0)) {
        throw std::invalid_argument("need tauMs >= 0 and fs > 0");
    }
    if (tauMs == 0.0) return 1.0f;
    const double x = -1000.0 / (tauMs * fs);
    // Below -700 e^x is far under the last place of 1.
    if (x < -700.0) return 1.0f;
    return static_cast<float>(-portableExpm1(x));
}

}  // namespace vannorel
