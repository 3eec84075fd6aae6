// Places the window's own buttons: the title-bar container at the top of the
// window, as high as the close button and 18 more, and the buttons 14 from
// the left edge with the spacing they had. The window-event hook calls it on
// every resize and theme change; a repeated call moves nothing.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace veltrane::shell {

class WindowButtonLayer;

void position_traffic_lights(WindowButtonLayer& layer);

// The same on the button layer of a window "main"; a window without one
// (none of ours) is left alone. GTK thread only.
void position_traffic_lights(GtkWindow* window);

}  // namespace veltrane::shell
