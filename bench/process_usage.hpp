// CPU time and memory of our processes read from /proc: of one process (a
// worker the measured process started, read while it still runs: a worker
// that is killed rather than waited for never shows in its parent's
// resource usage), of a process and everything below it, and the most
// memory a process tree held at once, sampled every 5 ms while it runs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::bench {

struct ProcessUsage {
  double cpu = 0;       // user and system seconds, all its threads
  double peak_mib = 0;  // the most resident memory it has had
  double rss_mib = 0;   // its resident memory now
};

// A file of /proc/<pid>/; empty once the process has gone (reading it then
// fails midway).
inline std::string proc_file(pid_t pid, const char* name) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The fields of /proc/<pid>/stat after the command name (the state first).
inline std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  std::vector<std::string> fields;
  if (const size_t name_end = stat.rfind(')'); name_end != std::string::npos && name_end + 2 < stat.size()) {
    std::istringstream in(stat.substr(name_end + 2));
    for (std::string field; in >> field;) fields.push_back(field);
  }
  return fields;
}

inline ProcessUsage process_usage(pid_t pid) {
  ProcessUsage u;
  const auto fields = stat_fields(pid);
  // utime and stime are the 12th and 13th fields after the name.
  if (fields.size() > 12) {
    u.cpu = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::istringstream status(proc_file(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) u.peak_mib = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return u;
}

// The live processes below `root` (children, their children, ...).
inline std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(static_cast<pid_t>(std::stoi(name)));
    // A zombie holds no memory and its time went to whoever reaps it.
    if (fields.size() > 1 && fields[0] != "Z") children.emplace(std::stoi(fields[1]), std::stoi(name));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The CPU time of the processes below `root` while they still run.
inline ProcessUsage descendants_usage(pid_t root) {
  ProcessUsage total;
  for (pid_t pid : descendants(root)) {
    const auto u = process_usage(pid);
    total.cpu += u.cpu;
    total.peak_mib += u.peak_mib;
    total.rss_mib += u.rss_mib;
  }
  return total;
}

// From construction to stop(): the most resident memory `root` and the
// processes below it held together, read every 5 ms.
class TreeMemorySampler {
 public:
  explicit TreeMemorySampler(pid_t root) : root_{root}, thread_{[this] { run(); }} {}
  ~TreeMemorySampler() { stop(); }
  double stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_mib_;
  }

 private:
  void run() {
    while (running_) {
      double sum = process_usage(root_).rss_mib;
      for (pid_t pid : descendants(root_)) sum += process_usage(pid).rss_mib;
      if (sum > peak_mib_) peak_mib_ = sum;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  pid_t root_;
  std::atomic<bool> running_{true};
  double peak_mib_ = 0;
  std::thread thread_;
};

}  // namespace veltrane::bench
