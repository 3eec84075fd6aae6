/*
 * Makes the missing parts of a directory path, then checks that the result can be used. The check
 * runs even when nothing had to be made, and its texts name the folder and the reason.
 */
#include "core/files/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace veltrane {

namespace fs = std::filesystem;

namespace {

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "results", not "results/".
std::string shown(const fs::path& dir) { return (dir.has_filename() ? dir : dir.parent_path()).string(); }

// Whether this user can keep files in `dir`: what is wrong with it, if anything.
Result<void> check_usable(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return Error(IoError::custom(io_error_kind_of_errno(err), shown(dir) + " cannot be used: " + std::strerror(err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(IoError::custom(IoErrorKind::NotADirectory, shown(dir) + " cannot be used: it is not a folder"));
  }
  // access(2) tests the real user id, the same one the message reports through getuid.
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    return Error(IoError::custom(IoErrorKind::PermissionDenied,
                                 shown(dir) + " cannot be used: it belongs to user " + std::to_string(st.st_uid) +
                                     " with mode " + octal_mode(st.st_mode) + ", and user " +
                                     std::to_string(::getuid()) + " may not read, write and enter it"));
  }
  return ok();
}

}  // namespace

Result<void> create_private_dir(const fs::path& dir) {
  // The missing components, outermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  // With only /a present, /a/b/c collects c, then b; the reverse walk below makes b first. A
  // relative path ends at its empty parent.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made it meanwhile; a non-directory at
    // the final path is caught by check_usable.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return Error(IoError::custom(io_error_kind_of_errno(err), shown(*it) + " could not be made: " + std::strerror(err)));
    }
  }
  return check_usable(dir);
}

}  // namespace veltrane
