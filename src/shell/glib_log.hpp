// GLib's log (GTK's, GDK's, GIO's and WebKit's own records) written by our
// logger, under the targets "gtk", "gdk", "gio", "webkit" and, for every
// other domain, "glib". The default level table passes their errors and
// criticals only; a user reporting a toolkit or web view problem then has
// them in the same file as the app's records.
#pragma once

#include <string_view>

#include "core/log/logger.hpp"

namespace veltrane::shell {

// Target of a GLib log domain (empty: "glib").
std::string_view glib_log_target(std::string_view domain);

// Installs the writer; once, before the toolkit starts (GLib's rule).
void route_glib_log();

}  // namespace veltrane::shell
