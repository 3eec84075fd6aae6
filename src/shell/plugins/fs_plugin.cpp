// File calls of the page, confined to the app's scope (FsScope). The work
// runs on the blocking pool so large files never stall the window; system
// errors keep the system's text.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <glib.h>

#include "core/runtime/blocking_pool.hpp"
#include "shell/fs_scope.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {
namespace {

namespace fs = std::filesystem;
using FsCall = std::function<nlohmann::json(const nlohmann::json& args)>;

std::shared_ptr<const FsScope> scope_for(ShellApp& app) {
  static std::shared_ptr<const FsScope> scope = std::make_shared<FsScope>(app.context().fs_scope, FsScope::app_dirs());
  return scope;
}

[[noreturn]] void sys_fail(const std::string& what, int err) {
  throw PluginFailure(what + ": " + std::strerror(err));
}
[[noreturn]] void sys_fail(const std::error_code& ec) { throw PluginFailure(ec.message()); }

std::string checked(const FsScope& scope, const nlohmann::json& args, const char* key) {
  std::string path = arg_string(args, key);
  if (!scope.allows(path)) throw PluginFailure("path not allowed: " + path);
  return path;
}

void add(PluginRegistry& r, const char* name, std::vector<const char*> path_keys,
         std::function<nlohmann::json(const nlohmann::json&, const std::vector<std::string>&)> call) {
  r.add("fs", name, [path_keys, call](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    auto scope = scope_for(app);
    std::vector<std::string> paths;
    for (auto* k : path_keys) paths.push_back(checked(*scope, args, k));
    runtime::run_blocking_detached([args, paths, call, reply] {
      try {
        reply_ok(reply, call(args, paths));
      } catch (const std::exception& e) {
        reply_err(reply, e.what());
      }
    });
  });
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) sys_fail("failed to open file at path: " + path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::string& path, const std::string& data, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!out) sys_fail("failed to open file at path: " + path, errno);
  out << data;
  out.flush();
  if (!out) sys_fail("failed to write file at path: " + path, errno);
}

std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* raw = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

nlohmann::json stat_json(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    sys_fail("failed to get metadata of path: " + path, errno);
  return {{"isFile", S_ISREG(st.st_mode)},
          {"isDirectory", S_ISDIR(st.st_mode)},
          {"isSymlink", S_ISLNK(st.st_mode)},
          {"size", st.st_size},
          {"mtime", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}};
}

}  // namespace

void register_fs_plugin(PluginRegistry& r) {
  add(r, "exists", {"path"}, [](const nlohmann::json&, const std::vector<std::string>& p) -> nlohmann::json {
    struct stat st {};
    return ::lstat(p[0].c_str(), &st) == 0;
  });
  add(r, "stat", {"path"}, [](const nlohmann::json&, const std::vector<std::string>& p) { return stat_json(p[0], true); });
  add(r, "lstat", {"path"}, [](const nlohmann::json&, const std::vector<std::string>& p) { return stat_json(p[0], false); });
  add(r, "read_text_file", {"path"}, [](const nlohmann::json&, const std::vector<std::string>& p) -> nlohmann::json {
    std::string text = read_all(p[0]);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      throw PluginFailure("file is not valid UTF-8: " + p[0]);
    return text;
  });
  add(r, "read_file", {"path"}, [](const nlohmann::json&, const std::vector<std::string>& p) -> nlohmann::json {
    std::string data = read_all(p[0]);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string out = b64;
    g_free(b64);
    return out;
  });
  add(r, "write_text_file", {"path"}, [](const nlohmann::json& a, const std::vector<std::string>& p) -> nlohmann::json {
    write_all(p[0], arg_string(a, "contents"), arg_bool(a, "append", false));
    return nullptr;
  });
  add(r, "write_file", {"path"}, [](const nlohmann::json& a, const std::vector<std::string>& p) -> nlohmann::json {
    write_all(p[0], base64_decode(arg_string(a, "data")), arg_bool(a, "append", false));
    return nullptr;
  });
  add(r, "read_dir", {"path"}, [](const nlohmann::json&, const std::vector<std::string>& p) -> nlohmann::json {
    std::error_code ec;
    nlohmann::json out = nlohmann::json::array();
    for (auto it = fs::directory_iterator(p[0], ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto st = it->symlink_status();
      out.push_back({{"name", it->path().filename().string()},
                     {"isFile", fs::is_regular_file(st)},
                     {"isDirectory", fs::is_directory(st)},
                     {"isSymlink", fs::is_symlink(st)}});
    }
    if (ec) sys_fail(ec);
    return out;
  });
  add(r, "mkdir", {"path"}, [](const nlohmann::json& a, const std::vector<std::string>& p) -> nlohmann::json {
    std::error_code ec;
    if (arg_bool(a, "recursive", false)) fs::create_directories(p[0], ec);
    else if (!fs::create_directory(p[0], ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) sys_fail(ec);
    return nullptr;
  });
  add(r, "remove", {"path"}, [](const nlohmann::json& a, const std::vector<std::string>& p) -> nlohmann::json {
    std::error_code ec;
    if (arg_bool(a, "recursive", false)) fs::remove_all(p[0], ec);
    else if (!fs::remove(p[0], ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) sys_fail(ec);
    return nullptr;
  });
  add(r, "rename", {"oldPath", "newPath"}, [](const nlohmann::json&, const std::vector<std::string>& p) -> nlohmann::json {
    std::error_code ec;
    fs::rename(p[0], p[1], ec);
    if (ec) sys_fail(ec);
    return nullptr;
  });
  add(r, "copy_file", {"fromPath", "toPath"}, [](const nlohmann::json&, const std::vector<std::string>& p) -> nlohmann::json {
    std::error_code ec;
    fs::copy_file(p[0], p[1], fs::copy_options::overwrite_existing, ec);
    if (ec) sys_fail(ec);
    return nullptr;
  });
  add(r, "truncate", {"path"}, [](const nlohmann::json& a, const std::vector<std::string>& p) -> nlohmann::json {
    std::error_code ec;
    auto len = arg_opt_number(a, "len").value_or(0);
    if (len < 0) throw PluginFailure("invalid args `len`: must not be negative");
    fs::resize_file(p[0], static_cast<uintmax_t>(len), ec);
    if (ec) sys_fail(ec);
    return nullptr;
  });
}

}  // namespace veltrane::shell
