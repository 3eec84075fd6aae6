// The window calls of the page, all on the window "main". A call made after
// the window is gone fails with "window not found".
#include <gtk/gtk.h>

#include "shell/main_window.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"
#include "shell/window_buttons.hpp"

namespace veltrane::shell {
namespace {

using WindowCall = std::function<nlohmann::json(MainWindow&, GtkWindow*, const nlohmann::json&)>;

// Looks the window up afresh on each call instead of capturing it, since it does not exist yet at
// registration and may be gone later. `call` can therefore rely on both pointers being non-null.
void add(PluginRegistry& r, const char* name, WindowCall call) {
  r.add("window", name, [call = std::move(call)](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    MainWindow* w = app.window();
    if (!w || !w->window()) throw PluginFailure("window not found");
    reply_ok(reply, call(*w, w->window(), args));
  });
}

// A window that is not realized has no GdkWindow yet; the state then counts as not set.
bool has_state(GtkWindow* win, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  return gdk && (gdk_window_get_state(gdk) & state);
}

}  // namespace

void register_window_plugin(PluginRegistry& r) {
  add(r, "set_size", [](MainWindow& w, GtkWindow*, const nlohmann::json& args) -> nlohmann::json {
    auto width = arg_opt_number(args, "width"), height = arg_opt_number(args, "height");
    // Values below 1 are refused before the casts, which cut off fractions: 800.9 becomes 800, and
    // 0.5 is an error and not a size of 0.
    if (!width || !height || *width < 1 || *height < 1)
      throw PluginFailure("invalid args: width and height must be positive");
    w.resize_within_work_area(static_cast<int>(*width), static_cast<int>(*height));
    return nullptr;
  });
  add(r, "inner_size", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return {{"width", w}, {"height", h}};
  });
  add(r, "center", [](MainWindow& w, GtkWindow*, const nlohmann::json&) -> nlohmann::json {
    w.centre_when_sized();
    return nullptr;
  });
  add(r, "set_title", [](MainWindow&, GtkWindow* win, const nlohmann::json& args) -> nlohmann::json {
    gtk_window_set_title(win, arg_string(args, "title").c_str());
    return nullptr;
  });
  add(r, "title", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    const char* t = gtk_window_get_title(win);
    // GTK returns null while no title is set; the page gets an empty string instead.
    return t ? t : "";
  });
  add(r, "toggle_maximize", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    toggle_maximize(win);
    return nullptr;
  });
  // This is a request to the window manager, as are unmaximize and minimize: the reply may reach
  // the page before the state has changed, so is_maximized can still give the old answer right
  // afterwards.
  add(r, "maximize", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_window_maximize(win);
    return nullptr;
  });
  add(r, "unmaximize", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_window_unmaximize(win);
    return nullptr;
  });
  add(r, "minimize", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_window_iconify(win);
    return nullptr;
  });
  add(r, "is_maximized", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    // gboolean is an int, so without the cast the page would get the number 1 or 0 instead of true
    // or false. The same holds for is_visible and is_focused.
    return static_cast<bool>(gtk_window_is_maximized(win));
  });
  add(r, "is_minimized", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    return has_state(win, GDK_WINDOW_STATE_ICONIFIED);
  });
  add(r, "is_visible", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win)));
  });
  add(r, "is_focused", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    return static_cast<bool>(gtk_window_is_active(win));
  });
  // Hands the move over to the window manager. The page's call brings no GDK event with it, so the
  // position is read from the pointer device, in root-window coordinates as the drag needs them,
  // and the button is taken to be 1, the primary one.
  add(r, "start_dragging", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
    return nullptr;
  });
  // Presenting does more than focus: a hidden window is shown and a minimized one restored.
  add(r, "set_focus", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_window_present(win);
    return nullptr;
  });
  add(r, "show", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_widget_show(GTK_WIDGET(win));
    return nullptr;
  });
  // The window is only hidden, not destroyed, so "show" can bring it back.
  add(r, "hide", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_widget_hide(GTK_WIDGET(win));
    return nullptr;
  });
  // Acts like the close button of the title bar: GTK sends a delete event later from the main
  // loop, and a handler of that event may still keep the window open. "destroy" goes straight to
  // MainWindow::destroy instead.
  add(r, "close", [](MainWindow&, GtkWindow* win, const nlohmann::json&) -> nlohmann::json {
    gtk_window_close(win);
    return nullptr;
  });
  add(r, "destroy", [](MainWindow& w, GtkWindow*, const nlohmann::json&) -> nlohmann::json {
    w.destroy();
    return nullptr;
  });
  // Dark if the application preference says so or the theme's name ends in "-dark", as in
  // "Adwaita-dark"; otherwise light. g_object_get hands out a copy of the name, which is ours to
  // free, and g_free accepts null.
  add(r, "theme", [](MainWindow&, GtkWindow*, const nlohmann::json&) -> nlohmann::json {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return is_dark ? "dark" : "light";
  });
}

}  // namespace veltrane::shell
