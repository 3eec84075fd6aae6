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
  // The event body that would be sent (exposed for tests).
  nlohmann::json event(const std::string& level, const std::string& message, const nlohmann::json& extra) const;
  // Sends one event and waits for the answer up to `timeout`. False when off
  // or the service did not take it.
  bool send(const std::string& level, const std::string& message, const nlohmann::json& extra = nlohmann::json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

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

}  // namespace veltrane::shell
