// The output file of a Parquet writer: created or truncated on open (mode
// 0666 less the umask), so no byte of an earlier file of that name remains;
// a path that holds anything but a regular file is refused without waiting;
// written sequentially; closed explicitly so that a failing close is seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace veltrane::arrow::parquet {

class FileSink {
 public:
  // "Unable to open file <path>: <system error>" on failure.
  static Result<FileSink> create(const std::filesystem::path& path);

  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&& other) noexcept;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  Result<void> write(std::string_view bytes);
  // `parts` one after another, in as few system calls as they fit.
  Result<void> write(std::span<const std::string_view> parts);
  // Bytes written so far.
  int64_t position() const { return position_; }
  Result<void> close();

 private:
  explicit FileSink(int fd) : fd_(fd) {}

  int fd_ = -1;
  int64_t position_ = 0;
};

}  // namespace veltrane::arrow::parquet
