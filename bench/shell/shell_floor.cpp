// The floor for the start-up benchmark: a bare GTK window of the app's
// intro size with a WebKitGTK view loading one static page (the intro
// screen's content, no script), nothing else. The page's text is read from
// its file and handed to the view, WebKitGTK's quickest road to a page: a
// file:// load would wait for the network process as well. Prints "page
// loaded" at the first finished load, as the app does when asked.
//
// usage: shell_floor PAGE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_floor PAGE.html\n");
    return 2;
  }
  gchar* html = nullptr;
  if (!g_file_get_contents(argv[1], &html, nullptr, nullptr)) {
    std::fprintf(stderr, "shell_floor: cannot read %s\n", argv[1]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 650);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
  g_free(html);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
