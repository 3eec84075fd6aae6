// The benchmarks' clock readings: seconds since a start, and the median of
// repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The upper middle one for an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rounds a benchmark runs: its first argument, else VELTRANE_BENCH_RUNS
// (scripts/bench.sh passes it on), else `fallback`.
inline int bench_runs(int argc, char** argv, int fallback) {
  const char* given = argc > 1 ? argv[1] : std::getenv("VELTRANE_BENCH_RUNS");
  const int runs = given ? std::atoi(given) : fallback;
  return runs > 0 ? runs : fallback;
}
