// The RLE / bit-packing hybrid of Parquet, used for definition levels and for
// dictionary indices. Runs of at least 8 equal values become RLE runs; the
// rest is bit-packed in groups of 8, least significant bit first. Only the
// final group may be padded (with zeros): readers stop at the page's value
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace veltrane::arrow::parquet {

// Bits needed to write `max_value` (0 for 0).
int bit_width_of(uint64_t max_value);

// Appends the encoding of `values`, each < 2^bit_width (0 <= bit_width <= 32),
// to `out`. No length prefix: callers add the one their context needs.
void encode_rle_hybrid(std::span<const uint32_t> values, int bit_width, std::string& out);
// The same for `count` copies of `value`, without the copies.
void encode_rle_repeated(uint32_t value, size_t count, int bit_width, std::string& out);

}  // namespace veltrane::arrow::parquet
