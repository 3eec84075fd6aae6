#include "arrow/parquet/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files/write_all.hpp"
#include "core/files/write_target.hpp"
#include "core/io_error.hpp"

namespace veltrane::arrow::parquet {

Result<FileSink> FileSink::create(const std::filesystem::path& path) {
  auto fd = open_write_target(path, false);
  if (!fd) return Error::generic("Unable to open file " + path.string() + ": " + fd.error().display());
  return FileSink(fd->release());
}

FileSink::FileSink(FileSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), position_(other.position_) {}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
  }
  return *this;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::write(std::string_view bytes) {
  if (fd_ < 0) return Error::generic("file already closed");
  auto written = write_all(fd_, bytes);
  if (!written) return Error::generic("Unable to write file: " + written.error().display());
  position_ += static_cast<int64_t>(bytes.size());
  return ok();
}

Result<void> FileSink::write(std::span<const std::string_view> parts) {
  if (fd_ < 0) return Error::generic("file already closed");
  auto written = write_all(fd_, parts);
  if (!written) return Error::generic("Unable to write file: " + written.error().display());
  for (const auto part : parts) position_ += static_cast<int64_t>(part.size());
  return ok();
}

Result<void> FileSink::close() {
  if (fd_ < 0) return ok();
  const int fd = std::exchange(fd_, -1);
  // close() may report a delayed write failure; the descriptor is gone
  // either way, so EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) {
    return Error::generic("Unable to close file: " + IoError::last_os_error().display());
  }
  return ok();
}

}  // namespace veltrane::arrow::parquet
