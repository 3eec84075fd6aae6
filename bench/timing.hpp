// The benchmarks' clock readings: seconds since a start, and the median of
// repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The upper middle one for an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
