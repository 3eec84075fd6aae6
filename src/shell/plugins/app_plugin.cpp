// Application identity for the page, and the command line as parsed at start.
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {

void register_app_plugin(PluginRegistry& r) {
  r.add("app", "name", [](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    reply_ok(reply, app.context().product_name);
  });
  r.add("app", "version", [](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    reply_ok(reply, app.context().version);
  });
  r.add("app", "identifier", [](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    reply_ok(reply, app.context().identifier);
  });
}

void register_cli_plugin(PluginRegistry& r) {
  r.add("cli", "matches", [](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    reply_ok(reply, app.cli().to_page());
  });
}

}  // namespace veltrane::shell
