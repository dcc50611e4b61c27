/*
 * Reduces measured values to count, mean, percentiles and maximum; spreadOf sorts the caller's
 * vector in place, the order percentile relies on.
 */
#include "SimModel.h"

#include <math.h>

#include <algorithm>

namespace avsync_sim {

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    // Nearest rank: for 5 values, 0.50 gives ceil(2.5) = 3, the value at index 2.
    size_t rank = static_cast<size_t>(ceil(fraction * static_cast<double>(sorted.size())));
    if (rank < 1) rank = 1;
    return sorted[std::min(rank, sorted.size()) - 1];
}

Spread spreadOf(std::vector<double>& values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    s.p50 = percentile(values, 0.50);
    s.p90 = percentile(values, 0.90);
    s.p99 = percentile(values, 0.99);
    s.max = values.back();
    return s;
}

}  // namespace avsync_sim
