/*
 * Finds the peaks of a smoothed histogram and describes the raw counts around each. The counts
 * pass through two box sums, candidate peaks are tried from the highest down against those already
 * kept, and modesOf measures the survivors, again after each removal of a weak one. Smoothed
 * counts decide where peaks and borders lie, while weight, centre and spread come from the raw
 * counts. The kept peaks stay in ascending order, which the neighbour search and the splitting
 * into modes both need.
 */
#include "vannorel/numerics/histogram_modes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vannorel {

namespace {

// Sums of 2h + 1 bins centred on each bin (bins outside count zero).
std::vector<std::int64_t> boxSums(const std::vector<std::int64_t>& v, std::int64_t h) {
    const auto n = static_cast<std::int64_t>(v.size());
    // prefix[i] is the sum of the first i bins, so a window costs one subtraction whatever its
    // width; with n = 5 and h = 1, bin 0 gets prefix[2] - prefix[0].
    std::vector<std::int64_t> prefix(static_cast<std::size_t>(n + 1), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        prefix[static_cast<std::size_t>(i + 1)] = prefix[static_cast<std::size_t>(i)] +
                                                  v[static_cast<std::size_t>(i)];
    }
    std::vector<std::int64_t> out(v.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t lo = std::max<std::int64_t>(0, i - h);
        const std::int64_t hi = std::min<std::int64_t>(n, i + h + 1);
        out[static_cast<std::size_t>(i)] =
            prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)];
    }
    return out;
}

// The first bin of the lowest smoothed count strictly between peaks a < b.
std::int64_t valleyBin(const std::vector<std::int64_t>& s, std::int64_t a, std::int64_t b) {
    // This start lies inside the gap for peaks from histogramModes: a peak is not lower than its
    // right neighbour, which therefore cannot rise and be a peak itself.
    std::int64_t best = a + 1;
    for (std::int64_t i = a + 1; i < b; ++i) {
        if (s[static_cast<std::size_t>(i)] < s[static_cast<std::size_t>(best)]) best = i;
    }
    return best;
}

// Step 4 for kept peaks in ascending order.
std::vector<HistogramMode> modesOf(const std::int64_t* counts, std::int64_t n,
                                   const std::vector<std::int64_t>& s,
                                   const std::vector<std::int64_t>& peaks, double total,
                                   std::int64_t h) {
    std::vector<HistogramMode> modes;
    for (std::size_t m = 0; m < peaks.size(); ++m) {
        // Both modes at a border call valleyBin with the same pair, so their ranges meet without
        // gap or overlap and the weights add up to 1, apart from rounding.
        const std::int64_t first = m == 0 ? 0 : valleyBin(s, peaks[m - 1], peaks[m]);
        const std::int64_t end = m + 1 == peaks.size() ? n : valleyBin(s, peaks[m], peaks[m + 1]);
        double weight = 0.0;
        double sum = 0.0;
        double near = 0.0;
        for (std::int64_t i = first; i < end; ++i) {
            const auto c = static_cast<double>(counts[i]);
            weight += c;
            if (i >= peaks[m] - 2 * h && i <= peaks[m] + 2 * h) {
                near += c;
                sum += c * static_cast<double>(i);
            }
        }
        const double centre = near > 0.0 ? sum / near : static_cast<double>(peaks[m]);
        double square = 0.0;
        for (std::int64_t i = first; i < end; ++i) {
            const double d = static_cast<double>(i) - centre;
            square += static_cast<double>(counts[i]) * d * d;
        }
        const double spread = weight > 0.0 ? std::sqrt(square / weight) : 0.0;
        modes.push_back(HistogramMode{centre, weight / total, spread, peaks[m]});
    }
    return modes;
}

}  // namespace

std::vector<std::int64_t> smoothedCounts(const std::int64_t* counts, std::int64_t n,
                                         std::int64_t halfWidth) {
    if (halfWidth < 0) throw std::invalid_argument("the half-width of the kernel is negative");
    std::vector<std::int64_t> v(counts, counts + n);
    // A lone count of 1 with halfWidth 1 becomes 1 1 1, then 1 2 3 2 1. The sums are not
    // normalised, which leaves comparisons and ratios of heights unchanged.
    return boxSums(boxSums(v, halfWidth), halfWidth);
}

std::vector<HistogramMode> histogramModes(const std::int64_t* counts, std::int64_t n,
                                          const ModeRule& rule) {
    if (rule.minSeparation < 0) throw std::invalid_argument("the separation of modes is negative");
    if (!(rule.minShare >= 0.0 && rule.minShare <= 1.0) ||
        !(rule.valleyRatio >= 0.0 && rule.valleyRatio <= 1.0)) {
        throw std::invalid_argument("the share and the valley ratio of modes lie in 0..1");
    }
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (counts[i] < 0) throw std::invalid_argument("a histogram count is negative");
        total += counts[i];
    }
    // Runs before the empty return, so a negative halfWidth throws even for an all-zero histogram.
    const std::vector<std::int64_t> s = smoothedCounts(counts, n, rule.halfWidth);
    if (total == 0) return {};
    auto at = [&s](std::int64_t i) { return s[static_cast<std::size_t>(i)]; };
    std::vector<std::int64_t> candidates;
    for (std::int64_t i = 0; i < n; ++i) {
        const bool rises = i == 0 || at(i) > at(i - 1);
        const bool stays = i + 1 == n || at(i) >= at(i + 1);
        if (rises && stays && at(i) > 0) candidates.push_back(i);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&at](std::int64_t a, std::int64_t b) { return at(a) > at(b); });
    std::vector<std::int64_t> kept;  // ascending
    for (std::int64_t c : candidates) {
        const auto next = std::lower_bound(kept.begin(), kept.end(), c);
        bool keep = true;
        if (next != kept.end()) {
            // Kept peaks are at least as high as c, so the height of c sets the stricter bound: at
            // 12 and a ratio of 0.5, the valley may reach 6.
            keep = *next - c >= rule.minSeparation &&
                   static_cast<double>(at(valleyBin(s, c, *next))) <=
                       rule.valleyRatio * static_cast<double>(at(c));
        }
        if (keep && next != kept.begin()) {
            const std::int64_t below = *(next - 1);
            keep = c - below >= rule.minSeparation &&
                   static_cast<double>(at(valleyBin(s, below, c))) <=
                       rule.valleyRatio * static_cast<double>(at(c));
        }
        if (keep) kept.insert(next, c);
    }
    const auto sum = static_cast<double>(total);
    for (;;) {
        // kept is not empty here, since the highest candidate had no neighbours to fail against;
        // modes[m] belongs to kept[m], so least indexes both.
        std::vector<HistogramMode> modes = modesOf(counts, n, s, kept, sum, rule.halfWidth);
        std::size_t least = 0;
        for (std::size_t m = 1; m < modes.size(); ++m) {
            if (modes[m].weight < modes[least].weight) least = m;
        }
        if (modes.size() <= 1 || !(modes[least].weight < rule.minShare)) return modes;
        // Only one peak goes per pass, because its bins fall to the neighbours and can lift
        // another mode to minShare.
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(least));
    }
}

}  // namespace vannorel
