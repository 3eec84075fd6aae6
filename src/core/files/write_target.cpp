#include "core/files/write_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane {

namespace {

Error not_regular(const std::filesystem::path& path, const char* what) {
  return Error(IoError::custom(IoErrorKind::InvalidInput, path.string() + " is not a regular file" + what));
}

bool is_special(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

}  // namespace

Result<void> refuse_non_regular_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ok();  // missing (or unreadable: the open reports it)
  if (!S_ISREG(st.st_mode)) return not_regular(path, "");
  return ok();
}

Result<process::Fd> open_write_target(const std::filesystem::path& path, bool append) {
  // A directory is left to the open, which says so itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && is_special(st.st_mode)) return not_regular(path, "");
  // Non-blocking, so that a FIFO put there after the check fails the open
  // (no reader) or the check below instead of waiting for a reader.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0);
  int raw;
  do {
    raw = ::open(path.c_str(), flags, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENXIO) return not_regular(path, "");
    return Error::io_last();
  }
  process::Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return Error::io_last();
  if (!S_ISREG(st.st_mode)) return not_regular(path, "");
  if (::fcntl(fd.get(), F_SETFL, append ? O_APPEND : 0) != 0) return Error::io_last();
  // An empty file is left as it is: ext4 takes a truncation to zero for the
  // truncate-and-rewrite pattern and then starts the file's write-back at
  // its close (auto_da_alloc), which the file's deletion later waits for.
  if (!append && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return Error::io_last();
  return fd;
}

Result<void> remove_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && is_special(st.st_mode)) return not_regular(path, "; it is not removed");
  if (::unlink(path.c_str()) != 0) return Error::io_last();
  return ok();
}

}  // namespace veltrane
