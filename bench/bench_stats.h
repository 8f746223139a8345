#pragma once
// Figures the benchmarks report from their samples.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvo::bench {

// The sample at `p` (0…1) of the sorted samples, by rank without interpolation: the
// median of 20 is the 10th, the 99th percentile the 19th.
inline double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace orvo::bench
