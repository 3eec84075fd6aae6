#include "shell/window_buttons.hpp"

#include <cmath>

#include <gtk/gtk.h>

#include "window_ext.hpp"

namespace veltrane::shell {
namespace {

constexpr const char* kDataKey = "veltrane-window-buttons";
// Room between two buttons: three of them from x = 14 (18 pixels each, a
// 16-pixel icon and the theme's border) end well before the page's own
// controls at x = 80.
constexpr double kButtonGap = 3.0;
// The page's own title bar, on which the buttons are centred.
constexpr double kPageBarHeight = 40.0;

struct ButtonKind {
  const char* style_class;  // the theme's name for the button
  const char* icon;
  const char* tooltip;
  void (*act)(GtkWindow*);
};

// In the order of WindowButton.
const ButtonKind kButtonKinds[] = {
    {"close", "window-close-symbolic", "Close", gtk_window_close},
    {"minimize", "window-minimize-symbolic", "Minimise", gtk_window_iconify},
    {"maximize", "window-maximize-symbolic", "Zoom", toggle_maximize},
};

// The theme draws the buttons; these rules only make them compact and keep
// the container itself invisible.
GtkCssProvider* style() {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p,
                                    ".window-buttons { background: none; border: none; box-shadow: none;"
                                    " padding: 0; margin: 0; min-width: 0; min-height: 0; }"
                                    " button.titlebutton { padding: 0; margin: 0; min-width: 0; min-height: 0; }",
                                    -1, nullptr);
    return p;
  }();
  return provider;
}

void styled(GtkWidget* widget, const char* style_class) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, style_class);
}

int rounded(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  else gtk_window_maximize(window);
}

WindowButtons& WindowButtons::install(GtkWindow* window, GtkWidget* content) {
  auto* self = new WindowButtons(window, content);
  g_object_set_data(G_OBJECT(window), kDataKey, self);
  return *self;
}

WindowButtons* WindowButtons::of(GtkWindow* window) {
  return window ? static_cast<WindowButtons*>(g_object_get_data(G_OBJECT(window), kDataKey)) : nullptr;
}

WindowButtons::WindowButtons(GtkWindow* window, GtkWidget* content) : window_(window) {
  // A title-bar widget of GTK's own switches the window to client-side
  // decorations (resize edges and shadow stay GTK's); kept hidden, it takes
  // no room, so the content starts at the top edge.
  GtkWidget* no_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_bar, TRUE);
  gtk_window_set_titlebar(window, no_bar);

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), content);
  container_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  styled(container_, "window-buttons");
  bar_ = gtk_fixed_new();
  gtk_box_pack_start(GTK_BOX(container_), bar_, TRUE, TRUE, 0);
  for (int i = 0; i < 3; ++i) {
    const ButtonKind& kind = kButtonKinds[i];
    GtkWidget* b = gtk_button_new();
    GtkWidget* image = gtk_image_new_from_icon_name(kind.icon, GTK_ICON_SIZE_MENU);
    gtk_button_set_image(GTK_BUTTON(b), image);
    gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(b, FALSE);
    gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
    gtk_widget_set_tooltip_text(b, kind.tooltip);
    // Tooltips follow pointer motion, which a button's own input window does
    // not ask for; without it the motion goes to the page beneath.
    gtk_widget_add_events(b, GDK_POINTER_MOTION_MASK);
    styled(b, "titlebutton");
    gtk_style_context_add_class(gtk_widget_get_style_context(b), kind.style_class);
    g_signal_connect_swapped(b, "clicked", G_CALLBACK(kind.act), window_);
    gtk_fixed_put(GTK_FIXED(bar_), b, 0, 0);
    buttons_[i] = b;
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), container_);
  // Clicks beside the buttons reach the page's bar beneath.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), container_, TRUE);
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // A hidden widget asks for no room: shown, the buttons can be measured.
  gtk_widget_show_all(overlay_);
  layer_ = std::make_unique<WindowButtonLayer>(measured());
  layer_->on_change([this] { apply(); });
  apply();
}

WindowButtons::~WindowButtons() = default;

WindowButtonStart WindowButtons::measured() const {
  GtkRequisition size{};
  gtk_widget_get_preferred_size(buttons_[0], &size, nullptr);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return {.window_width = double(w),
          .window_height = double(h),
          .button_width = double(size.width),
          .button_height = double(size.height),
          .gap = kButtonGap,
          .bar_height = kPageBarHeight};
}

void WindowButtons::measure() {
  const WindowButtonStart now = measured();
  layer_->set_button_size(now.button_width, now.button_height);
  layer_->set_window_size(now.window_width, now.window_height);
}

void WindowButtons::position() {
  measure();
  position_traffic_lights(*layer_);
}

void WindowButtons::apply() {
  for (int i = 0; i < 3; ++i) {
    const LayerView* b = layer_->standard_window_button(static_cast<WindowButton>(i));
    gtk_fixed_move(GTK_FIXED(bar_), buttons_[i], rounded(b->x()), rounded(b->top()));
  }
  // The overlay asks on_child_position for the container's new frame.
  gtk_widget_queue_resize(container_);
}

int WindowButtons::on_child_position(void*, GtkWidget* child, void* allocation, WindowButtons* self) {
  if (child != self->container_) return FALSE;
  const LayerView& c = self->layer_->container();
  auto* out = static_cast<GdkRectangle*>(allocation);
  *out = {rounded(c.x()), rounded(c.top()), rounded(c.width()), rounded(c.height())};
  return TRUE;
}

int WindowButtons::on_state(GtkWidget*, void* event, WindowButtons* self) {
  auto* e = static_cast<GdkEventWindowState*>(event);
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    bool maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    GtkWidget* image = gtk_button_get_image(GTK_BUTTON(self->buttons_[static_cast<int>(WindowButton::zoom)]));
    gtk_image_set_from_icon_name(GTK_IMAGE(image), maximized ? "window-restore-symbolic" : "window-maximize-symbolic",
                                 GTK_ICON_SIZE_MENU);
  }
  return FALSE;
}

void WindowButtons::on_destroy(GtkWidget* window, WindowButtons* self) {
  g_signal_handlers_disconnect_by_data(self->overlay_, self);
  g_signal_handlers_disconnect_by_data(window, self);
  g_object_set_data(G_OBJECT(window), kDataKey, nullptr);
  delete self;
}

}  // namespace veltrane::shell
