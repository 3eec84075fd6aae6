/*
 * Keeps one process-wide log that writes filtered, credential-masked lines to a file, to stdout or
 * to both. Records are dropped until init succeeds and again after shutdown; init may be called
 * again to swap the settings. A record passes the level filter, is masked and shortened by
 * loggable, is laid out by format_line, and is then written under the mutex that guards the shared
 * state.
 */
#include "core/log/logger.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/files/private_dir.hpp"
#include "core/paths.hpp"
#include "core/secret_text.hpp"

namespace veltrane::log {

namespace fs = std::filesystem;

namespace {

// Compared only in init, so a file may grow past this during a run. At the next init a larger file
// is deleted whole, and one of exactly this size is kept.
constexpr std::uintmax_t kMaxFileSizeAtStart = 40000;

// `m` guards the other fields. The open `file` is owned here and closed by the next init or by
// shutdown.
struct State {
  std::mutex m;
  bool active = false;
  bool to_stdout = false;
  std::FILE* file = nullptr;
  std::vector<std::pair<std::string, Level>> filters;
  Level level = Level::Info;
};

State& state() {
  static State* s = new State();  // usable until the very end of the process
  return *s;
}

// Least severe level that passes for `target`: the longest matching entry
// (the target itself or a "target::" prefix), else `fallback`.
Level threshold(const std::vector<std::pair<std::string, Level>>& filters, Level fallback, std::string_view target) {
  size_t best_len = 0;
  Level best = fallback;
  for (const auto& [prefix, level] : filters) {
    // The size test demands more than the bare prefix, and the "::" stops partial names: "asio"
    // matches "asio" and "asio::ssl" but not "asiox".
    const bool match = target == prefix || (target.size() > prefix.size() + 1 &&
                                            target.compare(0, prefix.size(), prefix) == 0 &&
                                            target.substr(prefix.size(), 2) == "::");
    // With >= the later of two equal entries wins. Given "app" at Warn and "app::db" at Debug,
    // target "app::db::x" gets Debug in either order.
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
  // Reached only by a value outside the enumerators.
  return "TRACE";
}

std::vector<std::pair<std::string, Level>> default_filters() {
  // The window toolkit, the web view, the HTTP client and the event loop
  // report only errors; everything else (the app's own records) passes.
  return {{"gtk", Level::Error},  {"gdk", Level::Error},  {"glib", Level::Error}, {"gio", Level::Error},
          {"webkit", Level::Error}, {"curl", Level::Error}, {"asio", Level::Error}};
}

// Matches the names from level_name in any letter case, so renaming a level there also changes
// what is accepted here. Nothing is trimmed: " warn" gives no level.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string name = level_name(l);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return l;
  }
  return std::nullopt;
}

std::string loggable(std::string_view message) {
  // Masked before the cut: a secret that runs past the cut would otherwise
  // show its first part, no longer recognisable as one once cut.
  std::string masked = mask_credentials(message);
  if (masked.size() <= kMaxMessageBytes) return masked;
  // Steps back over UTF-8 continuation bytes so that no character is split. The note is added on
  // top of the limit, and its count refers to the masked text.
  size_t cut = kMaxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
  const size_t hidden = masked.size() - cut;
  masked.resize(cut);
  return masked + "... [" + std::to_string(hidden) + " more bytes not shown]";
}

fs::path default_log_file() { return log_dir() / (std::string(kProductName) + ".log"); }

Config default_config() {
  Config config{true, default_log_file(), default_filters()};
  // An unknown name falls back to Info. This sets only the level for targets without a filter
  // entry, so "trace" still leaves "gtk" at Error.
  if (const char* named = std::getenv("VELTRANE_LOG")) config.level = parse_level(named).value_or(Level::Info);
  return config;
}

// The new file is opened before the shared state is touched, so when this returns an error the
// previous file handle and settings stay in force. Without a configured path, records can go only
// to stdout.
Result<void> init(const Config& config) {
  std::FILE* file = nullptr;
  if (config.file) {
    std::error_code ec;
    const fs::path parent = config.file->parent_path();
    if (!parent.empty()) {
      // The records name the user's connections and files.
      if (auto made = create_private_dir(parent); !made) return std::move(made).error();
    }
    const auto size = fs::file_size(*config.file, ec);
    // A missing file sets `ec`, which skips the removal; fopen then creates it.
    if (!ec && size > kMaxFileSizeAtStart) {
      fs::remove(*config.file, ec);
      if (ec) return Error(IoError::from_errno(ec.value()));
    }
    file = std::fopen(config.file->c_str(), "ae");  // append, close-on-exec
    if (!file) return Error(IoError::last_os_error());
  }
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // Closed under the lock, so no write can still be using the old handle.
  if (s.file) std::fclose(s.file);
  s.file = file;
  s.to_stdout = config.to_stdout;
  s.filters = config.filters;
  s.level = config.level;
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

// Takes the mutex itself, and std::mutex is not recursive, so it must not be called with the lock
// held.
bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.active && level <= threshold(s.filters, s.level, target);
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The stamp is in UTC. gmtime_r fills the local `tm`, so threads can format at the same time
  // without sharing a buffer.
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
  if (!enabled(level, target)) return;
  // Masking and formatting happen outside the lock to keep it short, so lines from different
  // threads may land slightly out of time order.
  const std::string line = format_line(std::chrono::system_clock::now(), target, level, loggable(message));
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // Asked again because shutdown may have run since enabled released the lock.
  if (!s.active) return;
  if (s.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    // Flushed per record, so lines already written do not wait in the stdio buffer if the process
    // dies.
    std::fflush(s.file);
  }
}

}  // namespace veltrane::log
