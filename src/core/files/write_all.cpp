#include "core/files/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace veltrane {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(IoError::last_os_error());
    }
    if (n == 0) return Error(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace veltrane
