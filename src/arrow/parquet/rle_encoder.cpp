#include "arrow/parquet/rle_encoder.hpp"

#include "arrow/parquet/varint.hpp"

namespace veltrane::arrow::parquet {

namespace {

void put_rle_run(uint32_t value, size_t count, int bit_width, std::string& out) {
  append_varint(static_cast<uint64_t>(count) << 1, out);
  for (int byte = 0; byte < (bit_width + 7) / 8; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// Packs values[begin, end) in groups of 8; a short last group is padded.
void put_bit_packed(std::span<const uint32_t> values, size_t begin, size_t end, int bit_width, std::string& out) {
  if (begin == end) return;
  const size_t groups = (end - begin + 7) / 8;
  append_varint((static_cast<uint64_t>(groups) << 1) | 1, out);
  uint64_t buffer = 0;
  int buffered_bits = 0;
  for (size_t i = begin; i < begin + groups * 8; ++i) {
    const uint64_t v = i < end ? values[i] : 0;
    buffer |= v << buffered_bits;
    buffered_bits += bit_width;
    while (buffered_bits >= 8) {
      out.push_back(static_cast<char>(buffer & 0xFF));
      buffer >>= 8;
      buffered_bits -= 8;
    }
  }
  // groups * 8 * bit_width is a multiple of 8, so nothing is left over.
}

}  // namespace

int bit_width_of(uint64_t max_value) {
  int bits = 0;
  while (max_value != 0) {
    ++bits;
    max_value >>= 1;
  }
  return bits;
}

void encode_rle_hybrid(std::span<const uint32_t> values, int bit_width, std::string& out) {
  const size_t n = values.size();
  size_t packed_from = 0;  // start of the values not yet written
  size_t i = 0;
  while (i < n) {
    size_t run_end = i + 1;
    while (run_end < n && values[run_end] == values[i]) ++run_end;
    // A run becomes an RLE run once the pending bit-packed values before it
    // fill whole groups; the first few values of the run may top them up.
    const size_t pad = (8 - (i - packed_from) % 8) % 8;
    if (run_end - i >= pad + 8) {
      const size_t rle_from = i + pad;
      put_bit_packed(values, packed_from, rle_from, bit_width, out);
      put_rle_run(values[i], run_end - rle_from, bit_width, out);
      packed_from = run_end;
    }
    i = run_end;
  }
  put_bit_packed(values, packed_from, n, bit_width, out);
}

void encode_rle_repeated(uint32_t value, size_t count, int bit_width, std::string& out) {
  if (count >= 8) return put_rle_run(value, count, bit_width, out);
  const uint32_t few[8] = {value, value, value, value, value, value, value, value};
  put_bit_packed(std::span<const uint32_t>(few, count), 0, count, bit_width, out);
}

}  // namespace veltrane::arrow::parquet
