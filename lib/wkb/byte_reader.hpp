// A forward reader over an in-memory byte buffer. A read that finds too few
// bytes moves to the end of the buffer and fails (the failure is always an
// unexpected end of data), so a truncated geometry is never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/io_error.hpp"

namespace veltrane::wkb {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

  // nullopt when the buffer ran out (the position is then at its end).
  std::optional<uint8_t> read_u8();
  std::optional<uint32_t> read_u32_le();
  std::optional<double> read_f64_le();

 private:
  const uint8_t* take(size_t n);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The I/O error of a read that found too few bytes.
IoError unexpected_end_of_data();

}  // namespace veltrane::wkb
