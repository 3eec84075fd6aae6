#include "util/local_files.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/files/write_all.hpp"
#include "core/files/write_target.hpp"

namespace veltrane::util {

namespace {

IoError nul_in_path() { return IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<void> remove_file(const std::string& path) {
  if (has_nul(path)) return Error(nul_in_path());
  // Export targets are removed before they are written: run as root, an
  // unlink of a device node (say /dev/full) would take it away for good.
  auto removed = remove_regular_file(path);
  if (!removed) {
    const auto* io = removed.error().get_if<IoError>();
    // An export target is removed before it is written, and mostly is new.
    if (io && io->kind() == IoErrorKind::NotFound) return std::move(removed.error()).expected();
  }
  return removed;
}

Result<void> write_local_file(const std::string& path, const std::string& contents, bool append) {
  if (has_nul(path)) return Error::generic("Failed to open file: " + nul_in_path().display());
  auto fd = open_write_target(path, append);
  if (!fd) return Error::generic("Failed to open file: " + fd.error().display());
  auto written = write_all(fd->get(), contents);
  fd->close();
  if (!written) return Error::generic("Failed to write to file: " + written.error().display());
  return ok();
}

}  // namespace veltrane::util
