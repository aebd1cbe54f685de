// The circular mean of values known only up to whole periods: the phases of
// a band's fine-structure ITD (period: the band's centre period), azimuths
// (period: 360 degrees). Each value is a unit vector at the angle
// 2 pi value / period; the mean is the direction of their weighted sum, its
// length the sum's length over the total weight (1: all equal modulo the
// period, 0: no direction), and the spread the circular standard deviation
// sqrt(-2 ln length), in the unit of the values.
//
// The values are summed in their order, the angles taken by portableSinCos
// and portableAtan after reducing each value to within half a period of 0:
// only the basic operations of double, so the same bits on every target.
#pragma once

#include <cstddef>

namespace vannorel {

struct CircularMean {
    double centre;  // in (-period / 2, period / 2]; 0 for a sum of length 0
    double length;  // 0..1
    double spread;  // 0 for one value, infinite for a sum of length 0
};

// The mean of the finite values (with their weights; weights null: all 1);
// NaN in every field where no finite value has a positive total weight.
// Throws std::invalid_argument unless period is finite and positive, or for
// a negative or non-finite weight.
CircularMean circularMean(const double* values, const double* weights, std::size_t n,
                          double period);

// The angle of the point (x, y) in (-pi, pi], as atan2 defines it for finite
// arguments (0 for the origin), from portableAtan.
double portableAtan2(double y, double x);

}  // namespace vannorel
