// Deep links: the links the app was started with; later ones arrive from a
// second start as the event "deep-link://new-url" (see ShellApp).
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {

void register_deep_link_plugin(PluginRegistry& r) {
  r.add("deep-link", "get_current", [](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    const auto& urls = app.cli().urls;
    reply_ok(reply, urls.empty() ? nlohmann::json(nullptr) : nlohmann::json(urls));
  });
}

}  // namespace veltrane::shell
