#include "arrow/parquet/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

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
    : fd_(std::exchange(other.fd_, -1)), position_(other.position_), pending_(std::move(other.pending_)) {}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::write(std::string_view bytes) {
  const std::string_view one[] = {bytes};
  return write(std::span<const std::string_view>(one));
}

Result<void> FileSink::write(std::span<const std::string_view> parts) {
  if (fd_ < 0) return Error::generic("file already closed");
  size_t size = 0;
  for (const auto part : parts) size += part.size();
  position_ += static_cast<int64_t>(size);
  if (pending_.size() + size <= kPendingBytes) {
    for (const auto part : parts) pending_.append(part);
    return ok();
  }
  // What is pending goes first, in the same gathered write.
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 1);
  all.emplace_back(pending_);
  all.insert(all.end(), parts.begin(), parts.end());
  auto written = write_all(fd_, all);
  pending_.clear();
  if (!written) return Error::generic("Unable to write file: " + written.error().display());
  return ok();
}

Result<void> FileSink::close() {
  if (fd_ < 0) return ok();
  const int fd = std::exchange(fd_, -1);
  auto written = pending_.empty() ? Result<void>(ok()) : write_all(fd, pending_);
  pending_.clear();
  // close() may report a delayed write failure; the descriptor is gone
  // either way, so EINTR is not retried.
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  if (!written) return Error::generic("Unable to write file: " + written.error().display());
  if (!closed) return Error::generic("Unable to close file: " + IoError::last_os_error().display());
  return ok();
}

}  // namespace veltrane::arrow::parquet
