/*
 * Renders a WKB read error as debug text, adding the offending number or the nested I/O error
 * where the kind has one; a byte order of 2 gives "InvalidByteOrder(2)".
 */
#include "wkb/wkb_read_error.hpp"

namespace veltrane::wkb {

std::string WKBReadError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedBigEndian:
      return "UnsupportedBigEndian";
    case Kind::WrongType:
      return "WrongType";
    case Kind::IOError:
      // io_ is dereferenced unchecked, so an IOError must carry one.
      return "IOError(" + io_->debug() + ")";
    case Kind::InvalidByteOrder:
      return "InvalidByteOrder(" + std::to_string(value_) + ")";
    case Kind::UnsupportedType:
      return "UnsupportedType(" + std::to_string(value_) + ")";
    case Kind::NestingTooDeep:
      return "NestingTooDeep";
  }
  return "";
}

}  // namespace veltrane::wkb
