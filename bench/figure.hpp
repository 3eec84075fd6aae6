// The lines scripts/bench.sh gathers into its tables, beside each
// benchmark's own report: one per measured figure,
//   figure<TAB>what<TAB>ours<TAB>floor<TAB>unit
// and one per shape run on the page's road,
//   shape<TAB>what<TAB>peak MiB<TAB>CPU s<TAB>wall s<TAB>floor CPU s<TAB>floor wall s<TAB>floor<TAB>goal
// `floor` is the same work done by the bare platform the figure compares
// with; `peak` counts every process of ours from the app's start.
#pragma once

#include <cstdio>
#include <string>

inline void print_figure(const char* what, double ours, double floor, const char* unit) {
  std::printf("figure\t%s\t%.6g\t%.6g\t%s\n", what, ours, floor, unit);
  std::fflush(stdout);
}

// `floor_name` says what the floor is; `goal` the ratios aimed at.
inline void print_shape(const std::string& what, double peak_mib, double cpu, double wall, double floor_cpu,
                        double floor_wall, const std::string& floor_name, const std::string& goal) {
  std::printf("shape\t%s\t%.0f\t%.6g\t%.6g\t%.6g\t%.6g\t%s\t%s\n", what.c_str(), peak_mib, cpu, wall, floor_cpu,
              floor_wall, floor_name.c_str(), goal.c_str());
  std::fflush(stdout);
}
