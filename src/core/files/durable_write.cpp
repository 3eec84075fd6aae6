#include "core/files/durable_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files/write_all.hpp"

namespace veltrane {

namespace fs = std::filesystem;

namespace {

Result<void> fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::io_last();
  const int r = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (r != 0) return Error::io_errno(saved);
  return ok();
}

}  // namespace

Result<void> write_file_durably(const fs::path& file, std::string_view contents) {
  fs::path tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  struct stat old {};
  const bool existed = ::stat(file.c_str(), &old) == 0;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::io_last();
  auto step = write_all(fd, contents);
  if (step && existed && ::fchmod(fd, old.st_mode & 07777) != 0) step = Error::io_last();
  if (step && ::fsync(fd) != 0) step = Error::io_last();
  if (::close(fd) != 0 && step) step = Error::io_last();
  if (step && ::rename(tmp.c_str(), file.c_str()) != 0) step = Error::io_last();
  if (!step) {
    ::unlink(tmp.c_str());
    return step;
  }
  return fsync_dir(file.parent_path());
}

}  // namespace veltrane
