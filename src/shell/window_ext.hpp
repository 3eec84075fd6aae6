// Window-button placement hook, called on resize and theme change. GTK draws
// its own decorations on Linux, so there is nothing to move; the hook stays so
// that the window-event wiring is the same on every platform.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace veltrane::shell {

inline void position_traffic_lights(GtkWindow*) {}

}  // namespace veltrane::shell
