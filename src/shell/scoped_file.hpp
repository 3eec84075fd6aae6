// File operations on a path the page's scope allowed (ScopedPath), safe
// against a component being swapped for a symbolic link after the check:
// every directory below the scope's directory is opened relative to the one
// before with O_NOFOLLOW, and the last component is reached with *at calls
// that do not follow it. Such a swap fails the call (ELOOP or ENOTDIR).
// Failures return -1 (or false) with errno set, like the system calls.
#pragma once

#include <string>

#include "core/process/pipe.hpp"
#include "shell/fs_scope.hpp"

namespace veltrane::shell {

// The directory holding the path's last component, and that component's
// name ("" for the scope's directory itself, whose parent is not ours).
// `create_missing`: missing directories on the way are made (0777 less the umask).
struct ParentDir {
  process::Fd dir;
  std::string name;
};
bool open_parent_dir(const ScopedPath& path, bool create_missing, ParentDir& out);

// open(2) of the path itself with O_NOFOLLOW and O_CLOEXEC added.
int open_scoped(const ScopedPath& path, int flags, mode_t mode = 0666);

}  // namespace veltrane::shell
