// Places the window's own buttons: the title-bar container at the top of the
// window, as high as the close button and 18 more, and the buttons 14 from
// the left edge with the spacing they had. The window-event hook calls it on
// every resize and theme change; a repeated call moves nothing. GTK gives
// the window no such buttons of its own: they are the shell's
// (window_buttons.hpp), laid out on the frames of their WindowButtonLayer.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace veltrane::shell {

class WindowButtonLayer;

// The layout itself, on the frames of one window's buttons.
void position_traffic_lights(WindowButtonLayer& layer);

// The operation on the framework's window: the button layer of a window
// "main" is laid out; a window without one (none of ours) is left alone.
// GTK thread only.
class WindowExt {
 public:
  explicit WindowExt(GtkWindow* window) : window_(window) {}
  void position_traffic_lights() const;

 private:
  GtkWindow* window_;
};

}  // namespace veltrane::shell
