#include "util/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/write_all.hpp"

namespace veltrane::util {

namespace {

IoError nul_in_path() { return IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<void> remove_file(const std::string& path) {
  if (has_nul(path)) return Error(nul_in_path());
  // Export targets are removed before they are written: run as root, an
  // unlink of a device node (say /dev/full) would take it away for good.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                                          S_ISSOCK(st.st_mode))) {
    return Error(IoError::custom(IoErrorKind::InvalidInput, path + " is not a regular file; it is not removed"));
  }
  if (::unlink(path.c_str()) != 0) return Error(IoError::last_os_error());
  return ok();
}

Result<void> write_local_file(const std::string& path, const std::string& contents, bool append) {
  if (has_nul(path)) return Error::generic("Failed to open file: " + nul_in_path().display());
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::generic("Failed to open file: " + IoError::last_os_error().display());
  auto written = write_all(fd, contents);
  ::close(fd);
  if (!written) return Error::generic("Failed to write to file: " + written.error().display());
  return ok();
}

}  // namespace veltrane::util
