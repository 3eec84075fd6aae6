// The output file of a Parquet writer: created or truncated on open (mode
// 0666 less the umask), so no byte of an earlier file of that name remains;
// a path that holds anything but a regular file is refused without waiting;
// written sequentially, small writes gathered (so that a small file takes
// one write, and a failed write of them is reported by a later write or the
// close); closed explicitly so that a failing close is seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/process/pipe.hpp"
#include "core/result.hpp"

namespace veltrane::arrow::parquet {

class FileSink {
 public:
  // "Unable to open file <path>: <system error>" on failure.
  static Result<FileSink> create(const std::filesystem::path& path);
  // On a regular file just created empty and open for writing (a staged
  // file's), which it then owns.
  static FileSink adopt(process::Fd fd) { return FileSink(fd.release()); }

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

  // Small writes are gathered until this much is pending, then go out with
  // the next write or at the close: a small file is written in one call.
  static constexpr size_t kPendingBytes = 64 * 1024;

  int fd_ = -1;
  int64_t position_ = 0;
  std::string pending_;
};

}  // namespace veltrane::arrow::parquet
