// The door through which every named command of the page reaches the app's
// dispatcher. The shell owns the bridge; the command layer implements this.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log/logger.hpp"

namespace veltrane::shell {

// One answer per invoke, from any thread: ok=true -> value is the JSON result;
// ok=false -> value is the failure (normally a JSON string). Members reach the
// page in the value's own order: declared records keep their declaration
// order (a plain nlohmann::json converts, in its sorted order).
struct InvokeOutcome {
  bool ok;
  nlohmann::ordered_json value;
  // The level the dispatcher logs a failure at (log::failure_level).
  log::Level failure_level = log::Level::Warn;
};
using InvokeReply = std::function<void(InvokeOutcome)>;

// The JSON text the page is given for a value: compact, members in the
// value's order, non-ASCII escaped, invalid UTF-8 replaced.
inline std::string page_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// An answer as the page receives it: {"ok":true,"value":...} or {"ok":false,"error":...}.
inline std::string page_answer_text(const InvokeOutcome& outcome) {
  return page_json_text({{"ok", outcome.ok}, {outcome.ok ? "value" : "error", outcome.value}});
}

class AppHandle;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Returns false when the name is not one of the app's commands (the shell then answers
  // "Command NAME not found"). `args` is null when the call carried a raw-bytes payload
  // (`is_bytes` true).
  virtual bool dispatch(AppHandle& app, const std::string& name, nlohmann::json args, bool is_bytes,
                        InvokeReply reply) = 0;
};

}  // namespace veltrane::shell
