#include "core/log/failure_log.hpp"

#include <string>

#include "core/log/error_summary.hpp"

namespace veltrane::log {

Level failure_level(const Error& error) {
  if (error.is_expected()) return Level::Debug;
  switch (error.kind()) {
    case Error::Kind::OperationCancelledByUser:
    case Error::Kind::NeedsPassword:
    case Error::Kind::NeedsSslPassword:
    case Error::Kind::NeedsPasswordAndSslPassword:
    case Error::Kind::NeedsSshPassword:
    case Error::Kind::NeedsSshPrivateKeyPassphrase:
    case Error::Kind::NeedsSshCredentials: return Level::Info;
    default: return Level::Warn;
  }
}

void write_failure(Level level, std::string_view target, std::string_view what, std::string_view error_text) {
  // The summary is not built for records that would be dropped. The whole
  // text goes at Debug, which a Trace summary's being filtered out does not
  // rule out, so each record's level is asked.
  if (!enabled(level, target) && !enabled(Level::Debug, target)) return;
  const std::string summary = error_summary(error_text);
  write(level, target, std::string(what) + " failed: " + summary);
  if (summary != error_text)
    write(Level::Debug, target, std::string(what) + " failed with the whole text: " + std::string(error_text));
}

}  // namespace veltrane::log
