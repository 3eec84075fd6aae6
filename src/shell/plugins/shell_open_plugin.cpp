// Opening links with the desktop's handler. Only web and mail links: the
// page never gets to start programs or open local files this way.
#include <gtk/gtk.h>

#include "shell/main_window.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {

// The scheme is lower-cased first, so "HTTP:" counts as "http:". "mailto:" is 7 characters long,
// so a mail link needs at least one character after the colon; a web link must parse as a URI with
// a non-empty host.
bool is_openable_link(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  std::string s = scheme;
  g_free(scheme);
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  if (s == "mailto") return url.size() > 7;
  if (s != "http" && s != "https") return false;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  bool ok = uri && g_uri_get_host(uri) && *g_uri_get_host(uri);
  if (uri) g_uri_unref(uri);
  return ok;
}

void register_shell_open_plugin(PluginRegistry& r) {
  r.add("shell", "open", [](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    std::string url = arg_string(args, "path");
    if (!is_openable_link(url)) throw PluginFailure("only http, https and mailto links can be opened");
    GError* err = nullptr;
    // Null is allowed here: GTK then shows the link without a parent window.
    GtkWindow* parent = app.window() ? app.window()->window() : nullptr;
    if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &err)) {
      // The text is copied before the GError is freed, because the exception has to outlive it.
      std::string message = err ? err->message : "failed to open link";
      if (err) g_error_free(err);
      throw PluginFailure(message);
    }
    reply_ok(reply);
  });
}

}  // namespace veltrane::shell
