// The one line per measured figure that scripts/bench.sh gathers into its
// table, beside each benchmark's own report:
//   figure<TAB>what<TAB>ours<TAB>floor<TAB>unit
// `floor` is the same work done by the bare platform the figure compares with.
#pragma once

#include <cstdio>

inline void print_figure(const char* what, double ours, double floor, const char* unit) {
  std::printf("figure\t%s\t%.6g\t%.6g\t%s\n", what, ours, floor, unit);
  std::fflush(stdout);
}
