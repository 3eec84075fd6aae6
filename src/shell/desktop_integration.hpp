// The app's place in the user's desktop, as a Linux desktop app has it: a
// desktop entry under $XDG_DATA_HOME/applications that starts this very
// executable and handles the "veltrane" scheme (so a sign-in link opened in
// a browser starts the app, whose single-instance hand-over passes the link
// to the one already running), the 32 and 128 pixel icons of the resources
// in the hicolor theme there, and the scheme's default handler set with
// xdg-mime. The window wears the same icons.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

typedef struct _GtkWindow GtkWindow;

namespace veltrane::shell {

inline constexpr const char* kDesktopEntryName = "io.veltrane.desktop";

// The entry's text for `executable` (an absolute path, quoted for the Exec
// key), or GenericError when the path cannot stand in an entry (a line break).
Result<std::string> desktop_entry_text(const std::filesystem::path& executable);

// Writes the entry and the icons under `data_home` (the user's
// XDG_DATA_HOME), mode 0644, when they differ from what is there, each
// only into real folders below the data home (never through a link); only then is the
// handler registered, with xdg-mime and update-desktop-database where they
// are installed (their failures are logged). True when something was written.
Result<bool> install_desktop_entry(const std::filesystem::path& executable, const std::filesystem::path& icons_dir,
                                   const std::filesystem::path& data_home);

// The same for the running executable and its bundle's icons, on a thread of
// its own; failures go to the log.
void install_desktop_entry_in_background();

// The bundle's icons for `window`; a missing file is skipped.
void set_window_icons(GtkWindow* window);

}  // namespace veltrane::shell
