// Byte-level checks of the encoders under the Parquet writer: the RLE /
// bit-packing hybrid, delta-packed integers, the Thrift compact protocol and
// the text dictionary.
// Expected bytes are worked out by hand from the formats' rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arrow/parquet/delta_encoder.hpp"
#include "arrow/parquet/rle_encoder.hpp"
#include "arrow/parquet/text_dictionary.hpp"
#include "arrow/parquet/thrift_compact_writer.hpp"

namespace veltrane::arrow::parquet {
namespace {

std::vector<uint32_t> repeat(uint32_t v, size_t n) { return std::vector<uint32_t>(n, v); }
std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RleHybrid, EncodesRunsAndBitPackedGroups) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    int bit_width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one run of eight", repeat(1, 8), 1, std::string("\x10\x01", 2)},
      {"alternating values bit-packed", {1, 0, 1, 0, 1, 0, 1, 0}, 1, std::string("\x03\x55", 2)},
      {"short tail padded", concat({0}, repeat(1, 9)), 1, std::string("\x05\xFE\x03", 3)},
      {"run then short tail, width 3", concat(repeat(5, 20), {1, 2}), 3, std::string("\x28\x05\x03\x11\x00\x00", 6)},
      {"run tops up the pending group first", concat(repeat(0, 3), repeat(1, 20)), 1,
       std::string("\x03\xF8\x1E\x01", 4)},
      {"long run needs a two-byte header", repeat(0, 300), 1, std::string("\xD8\x04\x00", 3)},
      {"wide values take whole bytes", repeat(0x1234, 8), 13, std::string("\x10\x34\x12", 3)},
      {"nothing", {}, 1, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    encode_rle_hybrid(c.values, c.bit_width, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(RleHybrid, BitWidths) {
  const std::vector<std::pair<uint64_t, int>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}};
  for (auto [value, width] : cases) EXPECT_EQ(bit_width_of(value), width) << value;
}

// Header: block size 128 (two varint bytes), 4 miniblocks, the count and
// the zigzag first value; then per block the zigzag least delta, four
// widths, and 32 packed deltas above the least for each miniblock in use.
TEST(DeltaBinaryPacked, EncodesBlocksAndMiniblocks) {
  const std::string head("\x80\x01\x04", 3);
  const auto bytes = [](std::initializer_list<int> b) {
    std::string out;
    for (int v : b) out.push_back(static_cast<char>(v));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, head + bytes({0, 0})},
      {"one value: no block", {9}, head + bytes({1, 18})},
      {"steady steps need no bits", {1, 2, 3, 4, 5}, head + bytes({5, 2, 2, 0, 0, 0, 0})},
      {"falling then rising: two bits above the least", {7, 5, 3, 1, 2, 3, 4, 5},
       head + bytes({8, 14, 3, 2, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0})},
      {"129 deltas: a second block", std::vector<int32_t>(130, 5),
       head + bytes({0x82, 0x01, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"the widest lengths take 32 bits", {0, 2147483647, 0},
       head + bytes({3, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0x0F, 32, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}) + std::string(124, '\0')},
  };
  for (const auto& c : cases) {
    std::string out;
    encode_delta_binary_packed(c.values, out);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_LE(out.size(), delta_binary_packed_bound(c.values.size())) << c.name;
  }
}

TEST(ThriftCompact, FieldHeadersValuesListsAndNestedStructs) {
  std::string out;
  ThriftCompactWriter w(out);
  w.begin_struct();
  w.field_i32(1, 1);
  w.field_i32(3, -1);
  w.field_i64(20, 300);  // id delta past 15: long header
  w.field_bool(21, true);
  w.field_binary(22, "ab");
  w.begin_list_field(23, ThriftCompactWriter::Type::I32, 16);  // 15 or more elements: size after the header
  for (int i = 0; i < 16; ++i) w.element_i32(i);
  w.begin_struct_field(24);
  w.field_i32(1, 7);
  w.end_struct();
  w.field_i16(25, -2);
  w.end_struct();

  std::string expected("\x15\x02" "\x25\x01" "\x06\x28\xD8\x04" "\x11" "\x18\x02" "ab" "\x19\xF5\x10", 16);
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<char>(2 * i));
  expected += std::string("\x1C\x15\x0E\x00" "\x14\x03" "\x00", 7);
  EXPECT_EQ(out, expected);
}

// Values that share prefixes, lengths or hash-table neighbourhoods must keep
// their own indices, through the table's growth and after a clear.
TEST(TextDictionary, NumbersDistinctValuesInFirstSeenOrder) {
  TextDictionary dict;
  std::vector<std::string> values = {"", "a", "ab", std::string(1, '\0'), std::string(2, '\0'), "row 1", "row 10"};
  for (int i = 0; i < 5000; ++i) values.push_back("shared-prefix-of-sixteen-" + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(dict.index_of(values[i], 1u << 20), i) << round << ": " << values[i];
    }
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(dict.index_of(values[i], 0), i) << "found, not added";
    ASSERT_EQ(dict.size(), values.size());
    dict.clear();
  }
}

TEST(TextDictionary, BodyIsThePlainPageAndRefusesPastItsLimit) {
  TextDictionary dict;
  EXPECT_EQ(dict.index_of("ab", 11), 0u);
  EXPECT_EQ(dict.index_of("", 11), 1u);
  EXPECT_EQ(dict.index_of("c", 11), std::nullopt) << "4 + 2 + 4 + 0 + 4 + 1 is past 11 bytes";
  EXPECT_EQ(dict.index_of("ab", 11), 0u) << "a known value needs no room";
  EXPECT_EQ(dict.body(), std::string("\x02\0\0\0ab\0\0\0\0", 10));
  EXPECT_EQ(dict.value(0), "ab");
  EXPECT_EQ(dict.value(1), "");
}

}  // namespace
}  // namespace veltrane::arrow::parquet
