#include "arrow/parquet/delta_encoder.hpp"

#include <algorithm>

#include "arrow/parquet/rle_encoder.hpp"
#include "arrow/parquet/varint.hpp"

namespace veltrane::arrow::parquet {

namespace {

constexpr size_t kBlockValues = 128;
constexpr size_t kMiniblocks = 4;
constexpr size_t kMiniblockValues = kBlockValues / kMiniblocks;

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// 32 values of `width` bits, least significant bit first: 4 * width bytes.
void pack_miniblock(const uint32_t* values, int width, std::string& out) {
  if (width == 0) return;
  const size_t at = out.size();
  out.resize(at + 4 * static_cast<size_t>(width));
  char* p = out.data() + at;
  uint64_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < kMiniblockValues; ++i) {
    buffer |= static_cast<uint64_t>(values[i]) << bits;
    bits += width;
    while (bits >= 8) {
      *p++ = static_cast<char>(buffer & 0xFF);
      buffer >>= 8;
      bits -= 8;
    }
  }
}

}  // namespace

void encode_delta_binary_packed(std::span<const int32_t> values, std::string& out) {
  append_varint(kBlockValues, out);
  append_varint(kMiniblocks, out);
  append_varint(values.size(), out);
  append_varint(zigzag(values.empty() ? 0 : values[0]), out);
  int64_t deltas[kBlockValues];
  uint32_t above[kBlockValues];
  for (size_t from = 1; from < values.size(); from += kBlockValues) {
    const size_t n = std::min(kBlockValues, values.size() - from);
    int64_t least = INT64_MAX;
    for (size_t i = 0; i < n; ++i) {
      deltas[i] = static_cast<int64_t>(values[from + i]) - values[from + i - 1];
      least = std::min(least, deltas[i]);
    }
    // A short last block's miniblocks are padded with zeros above the least.
    for (size_t i = 0; i < kBlockValues; ++i) above[i] = i < n ? static_cast<uint32_t>(deltas[i] - least) : 0;
    append_varint(zigzag(least), out);
    const size_t used = (n + kMiniblockValues - 1) / kMiniblockValues;
    int widths[kMiniblocks] = {0, 0, 0, 0};
    for (size_t m = 0; m < used; ++m) {
      uint32_t bits = 0;
      for (size_t i = 0; i < kMiniblockValues; ++i) bits |= above[m * kMiniblockValues + i];
      widths[m] = bit_width_of(bits);
    }
    // Unused miniblocks keep their width byte (zero) and no body.
    for (const int w : widths) out.push_back(static_cast<char>(w));
    for (size_t m = 0; m < used; ++m) pack_miniblock(above + m * kMiniblockValues, widths[m], out);
  }
}

}  // namespace veltrane::arrow::parquet
