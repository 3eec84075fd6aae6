// Application identity for the page, and the command line as parsed at start.
#include <filesystem>

#include "core/paths.hpp"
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

// Shipped resources lie beside the executable; a request may not leave that folder.
void register_path_plugin(PluginRegistry& r) {
  r.add("path", "resolve_resource", [](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    const std::string path = arg_string(args, "path");
    const std::filesystem::path p(path);
    bool escapes = p.is_absolute() || path.empty();
    for (const auto& part : p) escapes = escapes || part == "..";
    if (escapes) return reply_err(reply, "Not a resource path: " + path);
    auto resolved = relative_command_path(path);
    if (!resolved) return reply_err(reply, resolved.error().display());
    reply_ok(reply, *resolved);
  });
}

void register_cli_plugin(PluginRegistry& r) {
  r.add("cli", "matches", [](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    reply_ok(reply, app.cli().to_page());
  });
}

}  // namespace veltrane::shell
