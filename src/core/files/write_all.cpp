/*
 * Keeps calling the kernel until it has taken the last byte, tracking what is left in the view
 * itself or in a local iovec array; the bytes are never copied.
 */
#include "core/files/write_all.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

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

Result<void> write_all(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> left;
  left.reserve(parts.size());
  for (const auto part : parts) {
    // Dropping empty parts matters: were only these left, writev would return 0, which is taken
    // below for a failure.
    if (!part.empty()) left.push_back(iovec{const_cast<char*>(part.data()), part.size()});
  }
  size_t at = 0;  // the first part not wholly written
  while (at < left.size()) {
    // writev refuses more than IOV_MAX entries in one call; later rounds send the rest.
    const int count = static_cast<int>(std::min<size_t>(left.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, left.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(IoError::last_os_error());
    }
    if (n == 0) return Error(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
    // Past the parts written whole, into the one written in part.
    auto done = static_cast<size_t>(n);
    while (at < left.size() && done >= left[at].iov_len) done -= left[at++].iov_len;
    // With parts of 3 and 5 bytes and n = 4, `at` is 1 and `done` is 1 here: the second entry
    // shrinks to its last 4 bytes.
    if (done > 0) {
      left[at].iov_base = static_cast<char*>(left[at].iov_base) + done;
      left[at].iov_len -= done;
    }
  }
  return ok();
}

}  // namespace veltrane
