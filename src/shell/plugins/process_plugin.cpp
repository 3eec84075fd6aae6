// Exit and relaunch: both go through the app so that the exit hook runs.
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {

void register_process_plugin(PluginRegistry& r) {
  r.add("process", "exit", [](ShellApp& app, const nlohmann::json& args, InvokeReply) {
    int code = static_cast<int>(arg_opt_number(args, "code").value_or(0));
    app.exit(code);
  });
  r.add("process", "restart", [](ShellApp& app, const nlohmann::json&, InvokeReply) { app.relaunch(); });
}

}  // namespace veltrane::shell
