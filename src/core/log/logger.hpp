// The application's logger: one line per record,
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// in UTC, to standard output and to the log file. A level table filters by
// target (an entry covers the target and every "target::..." below it);
// targets without an entry pass at the configured level, Info unless
// VELTRANE_LOG names another ("debug", "trace"): query text and worker
// lines are debug records, kept out of the file by default. Every message
// is cut at kMaxMessageBytes and has its credentials masked, at every level.
// At start a log file larger than 40,000 bytes is deleted and begun anew.
// Records made before init() are dropped. Never pass a secret to it.
//
//   log::info("veltrane::db", "connected " + conn_id);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace veltrane::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", ...

struct Config {
  bool to_stdout = true;
  std::optional<std::filesystem::path> file;  // none: no file output
  // Least severe level that passes, per target prefix; others pass at `level`.
  std::vector<std::pair<std::string, Level>> filters;
  Level level = Level::Info;
};

inline constexpr size_t kMaxMessageBytes = 4096;

// "error", "warn", "info", "debug" or "trace" (any case); none for other text.
std::optional<Level> parse_level(std::string_view text);
// A message as it is written: cut at kMaxMessageBytes on a character
// boundary (the cut says how many bytes it left out), credentials masked.
std::string loggable(std::string_view message);

// The default table: the window toolkit's, the HTTP client's and the event
// loop's own records at Error only.
std::vector<std::pair<std::string, Level>> default_filters();
// $XDG_STATE_HOME/io.veltrane/Veltrane.log (default under ~/.local/state).
std::filesystem::path default_log_file();
// Config with stdout, the default file, the default filters and the level
// named by VELTRANE_LOG (Info when unset or unknown).
Config default_config();

// Starts (or restarts) the logger: creates the file's folder, applies the
// 40,000-byte rule, opens the file for appending.
Result<void> init(const Config& config);
// Stops output (for tests).
void shutdown();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { write(Level::Trace, target, m); }

}  // namespace veltrane::log
