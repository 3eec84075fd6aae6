// The record of a test session that the secret scan reads: when
// VELTRANE_TEST_RECORD_DIR names a directory, tests append the events they
// saw, keep copies of their log files and declare their fixture secrets
// there, each file named by the test process. Without it nothing is kept.
#pragma once

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace veltrane::testing {

inline std::optional<std::filesystem::path> session_record_dir() {
  const char* dir = std::getenv("VELTRANE_TEST_RECORD_DIR");
  if (!dir || !*dir) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return std::filesystem::path(dir);
}

namespace detail {
inline void append_to_record(const std::string& stem, const std::string& suffix, const std::string& line) {
  static std::mutex m;
  const auto dir = session_record_dir();
  if (!dir) return;
  std::lock_guard lock(m);
  std::ofstream out(*dir / (stem + "-" + std::to_string(::getpid()) + suffix), std::ios::app);
  out << line << '\n';
}
}  // namespace detail

// One event as the page would get it: its name and payload text.
inline void record_event(const std::string& event, const std::string& payload_text) {
  detail::append_to_record("events", ".jsonl", event + "\t" + payload_text);
}

// A secret of a test fixture that no log or event may hold.
inline void declare_secret(const std::string& secret) { detail::append_to_record("secrets", ".txt", secret); }

// A copy of a log file, before its test removes it.
inline void keep_log(const std::filesystem::path& file, const std::string& name) {
  const auto dir = session_record_dir();
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::copy_file(file, *dir / (name + "-" + std::to_string(::getpid()) + ".log"),
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

}  // namespace veltrane::testing
