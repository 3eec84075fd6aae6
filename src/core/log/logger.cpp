#include "core/log/logger.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/paths.hpp"

namespace veltrane::log {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxFileSizeAtStart = 40000;

struct State {
  std::mutex m;
  bool active = false;
  bool to_stdout = false;
  std::FILE* file = nullptr;
  std::vector<std::pair<std::string, Level>> filters;
};

State& state() {
  static State* s = new State();  // usable until the very end of the process
  return *s;
}

// Least severe level that passes for `target`: the longest matching entry
// (the target itself or a "target::" prefix), else Trace.
Level threshold(const std::vector<std::pair<std::string, Level>>& filters, std::string_view target) {
  size_t best_len = 0;
  Level best = Level::Trace;
  for (const auto& [prefix, level] : filters) {
    const bool match = target == prefix || (target.size() > prefix.size() + 1 &&
                                            target.compare(0, prefix.size(), prefix) == 0 &&
                                            target.substr(prefix.size(), 2) == "::");
    if (match && prefix.size() >= best_len) {
      best_len = prefix.size();
      best = level;
    }
  }
  return best;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::vector<std::pair<std::string, Level>> default_filters() {
  // The window toolkit, the web view, the HTTP client and the event loop
  // report only errors; everything else (the app's own records) passes.
  return {{"gtk", Level::Error},  {"gdk", Level::Error},  {"glib", Level::Error}, {"gio", Level::Error},
          {"webkit", Level::Error}, {"curl", Level::Error}, {"asio", Level::Error}};
}

fs::path default_log_file() { return log_dir() / (std::string(kProductName) + ".log"); }

Config default_config() { return Config{true, default_log_file(), default_filters()}; }

Result<void> init(const Config& config) {
  std::FILE* file = nullptr;
  if (config.file) {
    std::error_code ec;
    const fs::path parent = config.file->parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return Error(IoError::from_errno(ec.value()));
    }
    const auto size = fs::file_size(*config.file, ec);
    if (!ec && size > kMaxFileSizeAtStart) {
      fs::remove(*config.file, ec);
      if (ec) return Error(IoError::from_errno(ec.value()));
    }
    file = std::fopen(config.file->c_str(), "ae");  // append, close-on-exec
    if (!file) return Error(IoError::last_os_error());
  }
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.file) std::fclose(s.file);
  s.file = file;
  s.to_stdout = config.to_stdout;
  s.filters = config.filters;
  s.active = true;
  return ok();
}

void shutdown() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.active = false;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.active && level <= threshold(s.filters, target);
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += "[";
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  line += "\n";
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.active || level > threshold(s.filters, target)) return;
  const std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
  if (s.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

}  // namespace veltrane::log
