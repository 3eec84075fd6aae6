// The lines scripts/bench.sh gathers into its tables, beside each
// benchmark's own report: one per measured figure,
//   figure<TAB>what<TAB>ours<TAB>floor<TAB>unit<TAB>ratio<TAB>lowest<TAB>highest<TAB>goal
// and one per shape run on the page's road,
//   shape<TAB>what<TAB>peak MiB<TAB>CPU s<TAB>wall s<TAB>floor CPU s<TAB>floor wall s<TAB>floor<TAB>goal
//        <TAB>CPU ratio<TAB>wall ratio
// `floor` is the same work done by the best road of the program the figure
// compares with; `peak` counts every process of ours from the app's start.
// Where ours and the floor ran in the same rounds, the ratio is the median
// of the rounds' own ratios (the machine is shared: a slow moment slows
// both sides of a round), with the lowest and highest of them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct Ratios {
  double median = 0, lowest = 0, highest = 0;
};

// ours[i] / floor[i] of each round i; the upper middle one for an even count.
inline Ratios paired_ratios(const std::vector<double>& ours, const std::vector<double>& floor) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < floor.size(); ++i) {
    if (floor[i] > 0) r.push_back(ours[i] / floor[i]);
  }
  if (r.empty()) return {};
  std::sort(r.begin(), r.end());
  return {r[r.size() / 2], r.front(), r.back()};
}

inline void print_figure(const std::string& what, double ours, double floor, const char* unit, Ratios ratios,
                         const std::string& goal = "") {
  std::printf("figure\t%s\t%.6g\t%.6g\t%s\t%.6g\t%.6g\t%.6g\t%s\n", what.c_str(), ours, floor, unit, ratios.median,
              ratios.lowest, ratios.highest, goal.c_str());
  std::fflush(stdout);
}

// A figure whose two sides were not measured in pairs: the ratio of the two.
inline void print_figure(const std::string& what, double ours, double floor, const char* unit,
                         const std::string& goal = "") {
  const double r = floor > 0 ? ours / floor : 0;
  print_figure(what, ours, floor, unit, Ratios{r, r, r}, goal);
}

// `floor_name` says what the floor is; `goal` the ratios aimed at.
inline void print_shape(const std::string& what, double peak_mib, double cpu, double wall, double floor_cpu,
                        double floor_wall, const std::string& floor_name, const std::string& goal,
                        double cpu_ratio, double wall_ratio) {
  std::printf("shape\t%s\t%.0f\t%.6g\t%.6g\t%.6g\t%.6g\t%s\t%s\t%.6g\t%.6g\n", what.c_str(), peak_mib, cpu, wall,
              floor_cpu, floor_wall, floor_name.c_str(), goal.c_str(), cpu_ratio, wall_ratio);
  std::fflush(stdout);
}
