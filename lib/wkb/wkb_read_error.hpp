// The failure of a WKB read. The first three kinds are the reader's own; the
// last three cover input it does not accept (a byte-order byte other than
// 0 and 1, a type code outside 1..7, collections nested too deeply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/io_error.hpp"

namespace veltrane::wkb {

class WKBReadError {
 public:
  enum class Kind { UnsupportedBigEndian, WrongType, IOError, InvalidByteOrder, UnsupportedType, NestingTooDeep };

  static WKBReadError unsupported_big_endian() { return WKBReadError(Kind::UnsupportedBigEndian, 0); }
  static WKBReadError wrong_type() { return WKBReadError(Kind::WrongType, 0); }
  static WKBReadError io(IoError error) { return WKBReadError(std::move(error)); }
  static WKBReadError invalid_byte_order(uint8_t value) { return WKBReadError(Kind::InvalidByteOrder, value); }
  static WKBReadError unsupported_type(uint32_t code) { return WKBReadError(Kind::UnsupportedType, code); }
  static WKBReadError nesting_too_deep() { return WKBReadError(Kind::NestingTooDeep, 0); }

  Kind kind() const { return kind_; }
  // The byte-order byte or the type code the error is about.
  uint32_t value() const { return value_; }
  const std::optional<IoError>& io_error() const { return io_; }

  // "UnsupportedBigEndian", "WrongType", "IOError(<I/O error debug form>)",
  // "InvalidByteOrder(2)", "UnsupportedType(1001)", "NestingTooDeep".
  std::string debug() const;

 private:
  WKBReadError(Kind kind, uint32_t value) : kind_(kind), value_(value) {}
  explicit WKBReadError(IoError error) : kind_(Kind::IOError), value_(0), io_(std::move(error)) {}

  Kind kind_;
  uint32_t value_;
  std::optional<IoError> io_;
};

}  // namespace veltrane::wkb
