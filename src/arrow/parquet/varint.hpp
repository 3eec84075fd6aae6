// Unsigned LEB128 varints, shared by the Thrift compact protocol and the
// RLE / bit-packing hybrid's run headers.
#pragma once

#include <cstdint>
#include <string>

namespace veltrane::arrow::parquet {

inline void append_varint(uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace veltrane::arrow::parquet
