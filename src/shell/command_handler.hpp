// The door through which every named command of the page reaches the app's
// dispatcher. The shell owns the bridge; the command layer implements this.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrane::shell {

// One answer per invoke, from any thread: ok=true -> value is the JSON result;
// ok=false -> value is the failure (normally a JSON string).
struct InvokeOutcome {
  bool ok;
  nlohmann::json value;
};
using InvokeReply = std::function<void(InvokeOutcome)>;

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
