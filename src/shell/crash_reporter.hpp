// Our crash-report client: off when no service address is configured (no
// built-in address). Sends JSON events (release, level, message, extra
// values) with an HTTP POST. Fatal errors and uncaught exceptions are sent
// before the process ends, waiting at most 2 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrane::shell {

class CrashReporter {
 public:
  // `dsn` empty: reporting off.
  CrashReporter(std::string dsn, std::string release);

  bool enabled() const { return !dsn_.empty(); }
  // The event body that would be sent (exposed for tests). `release` empty:
  // this reporter's own; the page's reports carry the page's release name.
  nlohmann::json event(const std::string& level, const std::string& message, const nlohmann::json& extra,
                       const std::string& release = {}) const;
  // Sends one event and waits for the answer up to `timeout`. False when off
  // or the service did not take it.
  bool send(const std::string& level, const std::string& message, const nlohmann::json& extra = nlohmann::json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(2), const std::string& release = {}) const;

 private:
  std::string dsn_;
  std::string release_;
};

// Starts process-wide crash reporting: installs the fatal-error hook and a
// terminate handler. The returned handle is kept for the life of the process.
std::shared_ptr<CrashReporter> start_crash_reporting(std::string dsn, std::string release);
// The process-wide reporter, null before start.
std::shared_ptr<CrashReporter> crash_reporter();

// Sends an error message with extra values (no-op when reporting is off).
// Never pass secrets in `extra`.
void capture_error(const std::string& message, const nlohmann::json& extra = nlohmann::json::object());

// A crash report of the page: written to the log ("error" at Error, any other
// level at Warn) and sent on like the native reports when reporting is on.
// The message and every text in `contexts` are masked as log lines are, and
// contexts too large for one event are left out.
struct PageCrashReport {
  std::string level;
  std::string message;
  std::string release;
  std::string environment;
  nlohmann::json contexts = nlohmann::json::object();
};
void capture_page_report(const PageCrashReport& report);
// The event's extra values for a page report (exposed for tests).
nlohmann::json page_report_extra(const PageCrashReport& report);

}  // namespace veltrane::shell
