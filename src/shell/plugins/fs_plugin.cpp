// File calls of the page, confined to the app's scope (FsScope) and done
// without following a link below it (shell/scoped_file.hpp). The work
// runs on the blocking pool so large files never stall the window; system
// errors keep the system's text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <glib.h>

#include "core/files/write_all.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "shell/fs_scope.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/scoped_file.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {
namespace {

namespace fs = std::filesystem;
using FsCall = std::function<nlohmann::json(const nlohmann::json& args)>;

// Built on the first call from that call's app and shared by the later ones, which do not look at
// their `app` again. Being const, it can be read without a lock.
std::shared_ptr<const FsScope> scope_for(ShellApp& app) {
  static std::shared_ptr<const FsScope> scope = std::make_shared<FsScope>(app.context().fs_scope, FsScope::app_dirs());
  return scope;
}

[[noreturn]] void sys_fail(const std::string& what, int err) {
  throw PluginFailure(what + ": " + std::strerror(err));
}
[[noreturn]] void sys_fail(const std::error_code& ec) { throw PluginFailure(ec.message()); }

// Runs before any work is queued, so a refused path fails through the registry's own catch and
// never reaches the pool.
ScopedPath checked(const FsScope& scope, const nlohmann::json& args, const char* key) {
  std::string path = arg_string(args, key);
  auto resolved = scope.resolve(path);
  if (!resolved) throw PluginFailure("path not allowed: " + path);
  return std::move(*resolved);
}

// Registers a command in two steps: the path arguments named in `path_keys` are resolved on the
// calling thread, then `call` runs on the pool with them. `paths` keeps the order of `path_keys`,
// so for a rename p[0] is the old path and p[1] the new one.
void add(PluginRegistry& r, const char* name, std::vector<const char*> path_keys,
         std::function<nlohmann::json(const nlohmann::json&, const std::vector<ScopedPath>&)> call) {
  r.add("fs", name, [path_keys, call](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    auto scope = scope_for(app);
    std::vector<ScopedPath> paths;
    for (auto* k : path_keys) paths.push_back(checked(*scope, args, k));
    // Everything is captured by copy because `args` belongs to the caller and dispatch returns
    // before the work is done.
    runtime::run_blocking_detached([args, paths, call, reply] {
      // The registry's catch does not reach this thread, so failures of `call` have to become
      // replies here.
      try {
        reply_ok(reply, call(args, paths));
      } catch (const std::exception& e) {
        reply_err(reply, e.what());
      }
    });
  });
}

// Call it right after the failed system call, before anything else can change errno.
[[noreturn]] void errno_fail() { sys_fail(std::error_code(errno, std::generic_category())); }

// Hands back the opened parent directory with the last name, so that later *at calls work relative
// to that directory instead of walking the path again.
ParentDir parent_of(const ScopedPath& p, bool create_missing = false) {
  ParentDir parent;
  if (!open_parent_dir(p, create_missing, parent)) errno_fail();
  return parent;
}

// An empty name stands for the scope's own directory, which "." reaches through its descriptor.
// The pointer is valid only while `parent` lives.
const char* name_in(const ParentDir& parent) { return parent.name.empty() ? "." : parent.name.c_str(); }

process::Fd open_or_fail(const ScopedPath& p, int flags) {
  process::Fd fd(open_scoped(p, flags));
  if (!fd.valid()) sys_fail("failed to open file at path: " + p.path, errno);
  return fd;
}

std::string read_all(const ScopedPath& p) {
  process::Fd fd = open_or_fail(p, O_RDONLY);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sys_fail("failed to read file at path: " + p.path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void write_fd(int fd, std::string_view data, const std::string& path) {
  // The qualified name picks the core function that takes a descriptor, not this file's write_all
  // for scoped paths.
  auto written = veltrane::write_all(fd, data);
  if (!written) {
    const auto* io = written.error().get_if<IoError>();
    // Falls back to EIO when the error carries no system code, so the message still has a system
    // text.
    sys_fail("failed to write file at path: " + path, io && io->raw_os_error() ? io->raw_os_error() : EIO);
  }
}

void write_all(const ScopedPath& p, const std::string& data, bool append) {
  // Without `append` the old contents are dropped as the file is opened, so a write that fails
  // later leaves it short.
  process::Fd fd = open_or_fail(p, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  write_fd(fd.get(), data, p.path);
}

// The length comes from the decoder, so zero bytes in the data are kept.
std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* raw = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

// Both steps set errno on failure, so a missing parent and a missing entry give the same kind of
// message. The modification time is in milliseconds: 1700000000 s and 250000000 ns give
// 1700000000250.
nlohmann::json stat_json(const ScopedPath& p, bool follow) {
  ParentDir parent;
  struct stat st {};
  if (!open_parent_dir(p, false, parent) ||
      ::fstatat(parent.dir.get(), name_in(parent), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    sys_fail("failed to get metadata of path: " + p.path, errno);
  return {{"isFile", S_ISREG(st.st_mode)},
          {"isDirectory", S_ISDIR(st.st_mode)},
          {"isSymlink", S_ISLNK(st.st_mode)},
          {"size", st.st_size},
          {"mtime", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}};
}

nlohmann::json read_dir(const ScopedPath& p) {
  int fd = open_scoped(p, O_RDONLY | O_DIRECTORY);
  if (fd < 0) errno_fail();
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close,
  // with errno kept aside because close may change it.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    errno = err;
    errno_fail();
  }
  nlohmann::json out = nlohmann::json::array();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are described themselves, so a link to a directory is listed with isSymlink true and
    // isDirectory false.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back({{"name", name},
                   {"isFile", S_ISREG(st.st_mode)},
                   {"isDirectory", S_ISDIR(st.st_mode)},
                   {"isSymlink", S_ISLNK(st.st_mode)}});
  }
  ::closedir(dir);
  return out;
}

// With `recursive`, missing parents are created while the parent is opened, and an existing
// directory counts as success.
void make_dir(const ScopedPath& p, bool recursive) {
  ParentDir parent = parent_of(p, recursive);
  if (parent.name.empty()) {
    if (recursive) return;  // the scope's directory exists
    // No system call failed here, so errno is set by hand to give the usual "File exists" text.
    errno = EEXIST;
    errno_fail();
  }
  if (::mkdirat(parent.dir.get(), parent.name.c_str(), 0777) == 0) return;
  struct stat st {};
  // Only a real directory is accepted: a file or a link of that name still fails. When fstatat
  // succeeds errno stays EEXIST for the report below.
  if (recursive && errno == EEXIST && ::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return;
  errno_fail();
}

void remove_path(const ScopedPath& p, bool recursive) {
  ParentDir parent = parent_of(p);
  if (parent.name.empty()) throw PluginFailure("refusing to remove the scope's own directory: " + p.path);
  struct stat st {};
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) errno_fail();
  // A link is not a directory under AT_SYMLINK_NOFOLLOW, so the link is unlinked and its target
  // stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) errno_fail();
    return;
  }
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), AT_REMOVEDIR) == 0) return;
  // Systems may report a directory that is not empty with either code. Only that case goes on to
  // the recursive removal; others, such as missing permission, fail at once.
  if (!recursive || (errno != ENOTEMPTY && errno != EEXIST)) errno_fail();
  // Through the held directory: remove_all follows no link inside the tree.
  std::error_code ec;
  fs::remove_all(fs::path("/proc/self/fd") / std::to_string(parent.dir.get()) / parent.name, ec);
  if (ec) sys_fail(ec);
}

}  // namespace

void register_fs_plugin(PluginRegistry& r) {
  // Any failure, including a missing parent or lack of permission, answers false. A link whose
  // target is gone still counts as existing.
  add(r, "exists", {"path"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) -> nlohmann::json {
    ParentDir parent;
    struct stat st {};
    return open_parent_dir(p[0], false, parent) &&
           ::fstatat(parent.dir.get(), name_in(parent), &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
  add(r, "stat", {"path"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) { return stat_json(p[0], true); });
  add(r, "lstat", {"path"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) { return stat_json(p[0], false); });
  add(r, "read_text_file", {"path"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) -> nlohmann::json {
    std::string text = read_all(p[0]);
    // JSON strings must be UTF-8, and serializing other bytes would throw later; read_file carries
    // arbitrary data as base64.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      throw PluginFailure("file is not valid UTF-8: " + p[0].path);
    return text;
  });
  add(r, "read_file", {"path"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) -> nlohmann::json {
    std::string data = read_all(p[0]);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string out = b64;
    g_free(b64);
    return out;
  });
  add(r, "write_text_file", {"path"}, [](const nlohmann::json& a, const std::vector<ScopedPath>& p) -> nlohmann::json {
    // The arguments are read before write_all runs, so a missing `contents` fails without opening
    // and emptying the file.
    write_all(p[0], arg_string(a, "contents"), arg_bool(a, "append", false));
    return nullptr;
  });
  add(r, "write_file", {"path"}, [](const nlohmann::json& a, const std::vector<ScopedPath>& p) -> nlohmann::json {
    write_all(p[0], base64_decode(arg_string(a, "data")), arg_bool(a, "append", false));
    return nullptr;
  });
  add(r, "read_dir", {"path"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) { return read_dir(p[0]); });
  add(r, "mkdir", {"path"}, [](const nlohmann::json& a, const std::vector<ScopedPath>& p) -> nlohmann::json {
    make_dir(p[0], arg_bool(a, "recursive", false));
    return nullptr;
  });
  add(r, "remove", {"path"}, [](const nlohmann::json& a, const std::vector<ScopedPath>& p) -> nlohmann::json {
    remove_path(p[0], arg_bool(a, "recursive", false));
    return nullptr;
  });
  add(r, "rename", {"oldPath", "newPath"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) -> nlohmann::json {
    ParentDir from = parent_of(p[0]);
    ParentDir to = parent_of(p[1]);
    if (from.name.empty() || to.name.empty()) throw PluginFailure("refusing to rename the scope's own directory");
    // An existing file at the new path is replaced in one step. The kernel refuses a move between
    // file systems, and no copy is tried instead.
    if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0) errno_fail();
    return nullptr;
  });
  add(r, "copy_file", {"fromPath", "toPath"}, [](const nlohmann::json&, const std::vector<ScopedPath>& p) -> nlohmann::json {
    // The source is read whole before the target is opened, so an unreadable source leaves the
    // target untouched. The copy needs memory for the entire file.
    const std::string data = read_all(p[0]);
    write_all(p[1], data, false);
    return nullptr;
  });
  add(r, "truncate", {"path"}, [](const nlohmann::json& a, const std::vector<ScopedPath>& p) -> nlohmann::json {
    // A missing `len` empties the file, a fraction is cut off (2.9 keeps 2 bytes), and a length
    // beyond the end fills up with zeros.
    auto len = arg_opt_number(a, "len").value_or(0);
    if (len < 0) throw PluginFailure("invalid args `len`: must not be negative");
    // Without O_CREAT a missing file is an error, not a new empty one.
    process::Fd fd(open_scoped(p[0], O_WRONLY));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(len)) != 0) errno_fail();
    return nullptr;
  });
}

}  // namespace veltrane::shell
