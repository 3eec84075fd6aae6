#include "shell/desktop_integration.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/files/durable_write.hpp"
#include "core/log/logger.hpp"
#include "core/paths.hpp"
#include "core/process/child.hpp"
#include "core/process/pipe.hpp"
#include "shell/scoped_file.hpp"

namespace veltrane::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "veltrane::shell::desktop";
constexpr const char* kIconName = "io.veltrane";
constexpr const char* kSchemeType = "x-scheme-handler/veltrane";
constexpr int kIconSizes[] = {32, 128};
// What the desktop reads, and nothing more (no execute or set-id bits).
constexpr mode_t kFileMode = 0644;

// An Exec argument: as it stands when it holds none of the characters the
// entry format reserves (simple launchers split the line at spaces and know
// no quotes), else in double quotes with those escaped; then the key file's
// own escape of backslashes and the field codes' percent sign.
std::string exec_argument(const std::string& path) {
  std::string quoted;
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    quoted = path;
  } else {
    quoted = "\"";
    for (const char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `name` in `dir` is a regular file of mode 0644 holding `contents`.
bool holds(const process::Fd& dir, const std::string& name, const std::string& contents) {
  process::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != kFileMode) {
    return false;
  }
  auto text = process::PipeReader(std::move(fd)).read_to_end();
  return text && *text == contents;
}

// Writes `contents` to the file `rest` names below `data_home` unless it
// already holds them; true when written. Every folder below the data home
// is a real one, made when missing: a link among them (one to another
// user's folder, or out of the data home) fails the write instead of
// leading it elsewhere.
Result<bool> write_if_changed(const fs::path& data_home, std::vector<std::string> rest, const std::string& contents) {
  fs::path file = data_home;
  for (const auto& part : rest) file /= part;
  // The data home itself is where the user put it (a link there is theirs).
  std::error_code ec;
  fs::create_directories(data_home, ec);
  ParentDir parent;
  if (!open_parent_dir(ScopedPath{file.string(), data_home.string(), std::move(rest)}, true, parent)) {
    const int err = errno;
    return Error(IoError::custom(io_error_kind_of_errno(err),
                                 file.string() + " is not written: a folder on its way is a link or cannot be made (" +
                                     std::strerror(err) + ")"));
  }
  if (holds(parent.dir, parent.name, contents)) return false;
  VELTRANE_CHECK(write_file_durably_at(parent.dir.get(), parent.name, contents, kFileMode));
  return true;
}

void run_tool(const std::string& name, std::vector<std::string> args) {
  const char* path = std::getenv("PATH");
  const auto program = process::find_in_path(name, path ? path : "/usr/bin:/bin");
  if (!program) return;
  process::Command cmd(*program);
  cmd.args(args);
  auto out = cmd.output();
  if (!out) {
    log::warn(kLogTarget, name + " could not run: " + out.error().display());
  } else if (!out->status.success()) {
    log::warn(kLogTarget, name + " failed (" + out->status.to_string() + "): " + out->stderr_data);
  }
}

}  // namespace

Result<std::string> desktop_entry_text(const fs::path& executable) {
  const std::string path = executable.string();
  if (path.find_first_of("\r\n") != std::string::npos) {
    return Error::generic("The application's path cannot stand in a desktop entry: " + path);
  }
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=Veltrane\n"
         "Comment=Database client\n"
         "Exec=" + exec_argument(path) + " %u\n"
         "Icon=" + kIconName + "\n"
         "Terminal=false\n"
         "Categories=Development;Database;\n"
         "MimeType=" + kSchemeType + ";\n"
         "StartupWMClass=veltrane\n";
}

Result<bool> install_desktop_entry(const fs::path& executable, const fs::path& icons_dir, const fs::path& data_home) {
  VELTRANE_TRY(text, desktop_entry_text(executable));
  const fs::path applications = data_home / "applications";
  VELTRANE_TRY(entry_written, write_if_changed(data_home, {"applications", kDesktopEntryName}, text));
  bool written = entry_written;
  for (const int size : kIconSizes) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path source = icons_dir / (dim + ".png");
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) continue;
    VELTRANE_TRY(icon_written, write_if_changed(data_home, {"icons", "hicolor", dim, "apps", std::string(kIconName) + ".png"},
                                                read_all(source)));
    written = written || icon_written;
  }
  if (entry_written) {
    run_tool("xdg-mime", {"default", kDesktopEntryName, kSchemeType});
    run_tool("update-desktop-database", {applications.string()});
  }
  return written;
}

void install_desktop_entry_in_background() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  auto resources = relative_command_path("resources");
  if (ec || !resources) return;
  const fs::path data_home = app_dir().parent_path();
  std::thread([exe = executable, icons = fs::path(*resources) / "icons", data_home] {
    auto installed = install_desktop_entry(exe, icons, data_home);
    if (!installed) log::warn(kLogTarget, "Could not register the desktop entry: " + installed.error().display());
  }).detach();
}

void set_window_icons(GtkWindow* window) {
  auto resources = relative_command_path("resources");
  if (!resources) return;
  GList* icons = nullptr;
  for (const int size : kIconSizes) {
    const std::string file = *resources + "/icons/" + std::to_string(size) + "x" + std::to_string(size) + ".png";
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  }
  if (!icons) return;
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace veltrane::shell
