/*
 * Walks a ScopedPath down from its base, holding one directory descriptor at a time, so that
 * open_scoped has a single name left to open.
 */
#include "shell/scoped_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::shell {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

bool open_parent_dir(const ScopedPath& path, bool create_missing, ParentDir& out) {
  // Opened without O_NOFOLLOW: the base itself may be a symbolic link.
  process::Fd dir(::open(path.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  if (path.rest.empty()) {
    out = ParentDir{std::move(dir), ""};
    return true;
  }
  // Stops before the last component: for a/b/c it opens a and b and returns the name "c".
  for (size_t i = 0; i + 1 < path.rest.size(); ++i) {
    const char* name = path.rest[i].c_str();
    int next = ::openat(dir.get(), name, kDirFlags);
    if (next < 0 && errno == ENOENT && create_missing) {
      // EEXIST means another process made it first; the second openat still rejects a link or a
      // plain file.
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return false;
      next = ::openat(dir.get(), name, kDirFlags);
    }
    if (next < 0) return false;
    dir = process::Fd(next);
  }
  out = ParentDir{std::move(dir), path.rest.back()};
  return true;
}

int open_scoped(const ScopedPath& path, int flags, mode_t mode) {
  ParentDir parent;
  if (!open_parent_dir(path, false, parent)) return -1;
  if (parent.name.empty()) return ::openat(parent.dir.get(), ".", flags | O_NOFOLLOW | O_CLOEXEC, mode);
  return ::openat(parent.dir.get(), parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace veltrane::shell
