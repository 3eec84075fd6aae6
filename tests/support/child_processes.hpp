// The children of the test process, read from /proc: the live ones whose
// command line holds a given text, and those ended but not reaped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace veltrane::testing {

// Calls `visit(pid, state, cmdline)` for every child of the test process.
template <class F>
void for_each_child(F&& visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline_file(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    visit(static_cast<pid_t>(std::stoi(name)), state, cmdline);
  }
}

inline std::vector<pid_t> child_pids(const std::string& command_line_part) {
  std::vector<pid_t> pids;
  for_each_child([&](pid_t pid, char state, const std::string& cmdline) {
    if (state != 'Z' && cmdline.find(command_line_part) != std::string::npos) pids.push_back(pid);
  });
  return pids;
}

// Children that ended but were not reaped.
inline std::vector<pid_t> zombie_child_pids() {
  std::vector<pid_t> pids;
  for_each_child([&](pid_t pid, char state, const std::string&) {
    if (state == 'Z') pids.push_back(pid);
  });
  return pids;
}

}  // namespace veltrane::testing
