// The page's log records, written under the target "webview".
#include "core/log/logger.hpp"
#include "shell/plugins/plugins.hpp"

namespace veltrane::shell {

void register_log_plugin(PluginRegistry& r) {
  r.add("log", "log", [](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    int level = static_cast<int>(arg_opt_number(args, "level").value_or(3));
    // The page counts 1 = trace .. 5 = error; the logger the other way round.
    auto to_level = [](int l) {
      switch (l) {
        case 1: return log::Level::Trace;
        case 2: return log::Level::Debug;
        case 4: return log::Level::Warn;
        case 5: return log::Level::Error;
        default: return log::Level::Info;
      }
    };
    std::string message = arg_string(args, "message");
    if (auto location = arg_opt_string(args, "location")) message = *location + ": " + message;
    log::write(to_level(level), "webview", message);
    reply_ok(reply);
  });
}

}  // namespace veltrane::shell
