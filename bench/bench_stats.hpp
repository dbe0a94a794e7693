#pragma once
// Small statistics the benchmarks print: the median of samples and the time
// since a start.
#include <algorithm>
#include <chrono>
#include <vector>

namespace halvix::bench {

// The median (the mean of the two middle values for an even count); 0 for no samples.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace halvix::bench
