// The window's own title-bar buttons over GTK: the window gets client-side
// decorations without a bar of GTK's own (so the content starts at the top
// edge and the page's bar is the title bar), and close, minimise and zoom
// float over the content's top-left corner in a container that lets every
// other click through to the page. Their places come from the frames of a
// WindowButtonLayer; position_traffic_lights sets those. The buttons wear
// the theme's title-button style. Owned by the window: made once for it,
// gone with it. GTK thread only.
#pragma once

#include <memory>

#include "shell/window_button_layer.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace veltrane::shell {

// What zoom does here: maximises the window, or restores a maximised one.
void toggle_maximize(GtkWindow* window);

class WindowButtons {
 public:
  // Puts `content` into `window` beneath the buttons; before the window is
  // realised.
  static WindowButtons& install(GtkWindow* window, GtkWidget* content);
  // The buttons of `window`, or null.
  static WindowButtons* of(GtkWindow* window);

  // Measures the buttons and the window, then places them.
  void position();

  WindowButtons(const WindowButtons&) = delete;
  WindowButtons& operator=(const WindowButtons&) = delete;
  ~WindowButtons();

 private:
  WindowButtons(GtkWindow* window, GtkWidget* content);
  // The buttons' and the window's sizes now, with the fixed spacing.
  WindowButtonStart measured() const;
  void measure();
  void apply();
  static int on_child_position(void* overlay, GtkWidget* child, void* allocation, WindowButtons* self);
  static int on_state(GtkWidget*, void* event, WindowButtons* self);
  static void on_destroy(GtkWidget* window, WindowButtons* self);

  GtkWindow* window_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* container_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* buttons_[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<WindowButtonLayer> layer_;
};

}  // namespace veltrane::shell
