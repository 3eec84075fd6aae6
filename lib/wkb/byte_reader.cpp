/*
 * Decodes little-endian numbers from a byte buffer. Each read gets its bytes from take(), which
 * checks the length and advances the position.
 */
#include "wkb/byte_reader.hpp"

#include <bit>

namespace veltrane::wkb {

IoError unexpected_end_of_data() { return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

const uint8_t* ByteReader::take(size_t n) {
  if (remaining() < n) {
    // Skipping to the end makes later reads fail too, even smaller ones that would have fitted.
    pos_ = data_.size();
    return nullptr;
  }
  const uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

std::optional<uint8_t> ByteReader::read_u8() {
  const uint8_t* p = take(1);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<uint32_t> ByteReader::read_u32_le() {
  const uint8_t* p = take(4);
  if (!p) return std::nullopt;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::optional<double> ByteReader::read_f64_le() {
  const uint8_t* p = take(8);
  if (!p) return std::nullopt;
  uint64_t bits = 0;
  // Starts at the last byte, which ends up highest: 00 00 00 00 00 00 F0 3F becomes
  // 0x3FF0000000000000, or 1.0.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  return std::bit_cast<double>(bits);
}

}  // namespace veltrane::wkb
