// The floor for the start-up benchmark: a bare GTK window with a WebKitGTK
// view loading the same embedded page from the same custom scheme, nothing
// else. Prints "page loaded" at the first finished load.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/asset_table.hpp"
#include "shell/mime.hpp"

using namespace veltrane::shell;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto match = embedded_assets().resolve(raw && *raw ? raw : "/");
  auto body = match.entry ? decompress(*match.entry) : std::nullopt;
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(match.entry->path, *body)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool done = false;
  if (event == WEBKIT_LOAD_FINISHED && !done) {
    done = true;
    std::printf("page loaded\n");
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "veltrane-app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "veltrane-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "veltrane-app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 650);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "veltrane-app://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
