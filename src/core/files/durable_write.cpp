/*
 * Replaces a file through a temporary sibling, with each step running only while the earlier ones
 * succeeded. The path form opens the parent directory and hands over to the descriptor form, which
 * does all the work relative to it.
 */
#include "core/files/durable_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files/write_all.hpp"

namespace veltrane {

namespace fs = std::filesystem;

Result<void> write_file_durably(const fs::path& file, std::string_view contents, std::optional<mode_t> mode) {
  const fs::path parent = file.parent_path();
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::io_last();
  auto written = write_file_durably_at(dir, file.filename().string(), contents, mode);
  ::close(dir);
  return written;
}

Result<void> write_file_durably_at(int dir, const std::string& name, std::string_view contents,
                                   std::optional<mode_t> mode) {
  const std::string tmp = name + ".tmp" + std::to_string(::getpid());
  struct stat old {};
  // A link at the name does not count as existing, so its mode is not carried over.
  const bool existed = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  // One a crashed write of this pid left, or anything else at that name.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return Error::io_last();
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::io_last();
  auto step = write_all(fd, contents);
  // The mode given to openat is cut by the umask, so the wanted bits are set explicitly: an old
  // 0640 stays 0640.
  if (step && (mode || existed) && ::fchmod(fd, mode ? *mode : old.st_mode & 0777) != 0) step = Error::io_last();
  if (step && ::fsync(fd) != 0) step = Error::io_last();
  if (::close(fd) != 0 && step) step = Error::io_last();
  if (step && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) step = Error::io_last();
  if (!step) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return step;
  }
  // A failure here is reported although the new contents are already in place.
  if (::fsync(dir) != 0) return Error::io_last();
  return ok();
}

}  // namespace veltrane
