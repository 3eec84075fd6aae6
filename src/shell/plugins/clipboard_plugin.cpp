// Text clipboard. Reading is asynchronous so the GTK thread never waits on
// another program's clipboard owner.
#include <gtk/gtk.h>

#include "shell/plugins/plugins.hpp"

namespace veltrane::shell {
namespace {

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* reply = static_cast<InvokeReply*>(data);
  reply_ok(*reply, text ? text : "");
  delete reply;
}

}  // namespace

void register_clipboard_plugin(PluginRegistry& r) {
  r.add("clipboard", "write_text", [](ShellApp&, const nlohmann::json& args, InvokeReply reply) {
    std::string text = arg_string(args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    reply_ok(reply);
  });
  r.add("clipboard", "read_text", [](ShellApp&, const nlohmann::json&, InvokeReply reply) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text, new InvokeReply(std::move(reply)));
  });
}

}  // namespace veltrane::shell
