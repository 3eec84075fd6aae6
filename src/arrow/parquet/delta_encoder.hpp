// Parquet's DELTA_BINARY_PACKED encoding of 32-bit integers, which
// DELTA_LENGTH_BYTE_ARRAY pages use for their values' lengths: a header
// (block size, miniblocks per block, value count, first value), then per
// block of 128 deltas their least delta and four miniblocks of 32 deltas,
// each bit-packed (least significant bit first) at the width its largest
// delta above the least one needs. Texts of one column mostly have lengths
// that differ by little, so a length often takes no bit at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace veltrane::arrow::parquet {

// Appends the encoding of `values` to `out`.
void encode_delta_binary_packed(std::span<const int32_t> values, std::string& out);

// The most bytes encode_delta_binary_packed appends for `count` values.
constexpr size_t delta_binary_packed_bound(size_t count) {
  // Four bytes a value at the widest, a miniblock padded to 32 values; a
  // block's least delta (a zigzag varint of up to 33 bits) and its four
  // widths; the header's varints.
  return 4 * ((count + 31) / 32 * 32) + 9 * ((count + 127) / 128) + 4 * 5;
}

}  // namespace veltrane::arrow::parquet
