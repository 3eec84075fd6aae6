#include "core/paths.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/fatal.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace veltrane {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  if (rc != 0) return Error(IoError::from_errno(rc));
  return Error(IoError::custom(IoErrorKind::NotFound, "no home directory for the current user"));
}

namespace {

// An XDG base directory: the variable when it holds an absolute path,
// otherwise the default below the home directory.
Result<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::move(home).error();
  return *home / fallback / kAppIdentifier;
}

fs::path dir_or_stop(Result<fs::path> r, const char* what) {
  if (!r) fatal(std::string(what) + ": " + r.error().debug());
  return std::move(r).value();
}

Result<std::string> determine_executable_path() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error(IoError::last_os_error());
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Fixed before main runs and kept for the life of the process.
const Result<std::string>& executable_path() {
  static const Result<std::string> path = determine_executable_path();
  return path;
}
[[maybe_unused]] const bool g_executable_path_fixed = (executable_path(), true);

bool is_executable_file(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path app_dir() { return dir_or_stop(xdg_dir("XDG_DATA_HOME", ".local/share"), "No data dir found!"); }
fs::path data_dir() { return app_dir(); }
fs::path cache_dir() { return dir_or_stop(xdg_dir("XDG_CACHE_HOME", ".cache"), "No cache dir found!"); }
fs::path log_dir() { return dir_or_stop(xdg_dir("XDG_STATE_HOME", ".local/state"), "No log dir found!"); }

Result<std::string> relative_command_path(std::string name) {
  const auto& exe = executable_path();
  if (!exe) return exe.error();
  const fs::path dir = fs::path(*exe).parent_path();
  if (dir.empty()) return Error::generic("Could not evaluate executable dir");
  return lossy_utf8(dir.native()) + "/" + name;
}

Result<std::string> get_absolute_executable_path(const std::string& name) {
  auto not_found = [&](const char* reason) {
    return Error::generic("Could not find executable '" + name + "': " + reason);
  };
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (name.find('/') != std::string::npos && !ec) {
    const fs::path candidate = fs::path(name).is_absolute() ? fs::path(name) : cwd / name;
    if (is_executable_file(candidate)) return lossy_utf8(candidate.native());
    return not_found("cannot find binary path");
  }
  const char* path_var = std::getenv("PATH");
  if (!path_var) return not_found("no path to search and provided name is not an absolute path");
  std::string_view rest(path_var);
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    const fs::path base = dir.empty() ? fs::path(".") : fs::path(std::string(dir));
    const fs::path candidate = base / name;
    if (is_executable_file(candidate)) return lossy_utf8(candidate.native());
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found("cannot find binary path");
}

std::optional<std::string> json_value_to_string(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return json::dump_compact(value);
}

}  // namespace veltrane
