// The page's log records, written under the target "webview", and the page's
// crash reports, which go where the native side's own go.
#include "core/log/logger.hpp"
#include "shell/crash_reporter.hpp"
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
  r.add("log", "crash_report", [](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    PageCrashReport report;
    report.level = arg_opt_string(args, "level").value_or("error");
    report.message = arg_string(args, "message");
    report.release = arg_opt_string(args, "release").value_or("");
    report.environment = arg_opt_string(args, "environment").value_or("production");
    if (auto it = args.find("contexts"); it != args.end() && it->is_object()) report.contexts = *it;
    capture_page_report(report);
    reply_ok(reply);
  });
}

}  // namespace veltrane::shell
