// Test helper: reads the page headers of one column chunk of a Parquet file
// with a minimal Thrift compact-protocol reader, so tests can check what the
// footer does not show (page order, sizes, encodings).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace veltrane::testing {

// Steps through a column chunk page by page: walk_pages loads the whole file, a CompactReader
// parses one header into a map from field id to value, and PageInfo keeps four numbers of it. The
// reader's end position plus the body size gives the next header, so page bodies are skipped
// undecoded. The range must therefore begin at a header, and a wrong body size puts later headers
// out of step.
struct PageInfo {
  int type = 0;             // 0 data page, 2 dictionary page
  int32_t body_size = 0;    // compressed = uncompressed: nothing is compressed
  int32_t num_values = 0;
  int encoding = 0;         // 0 PLAIN, 6 DELTA_LENGTH_BYTE_ARRAY, 8 RLE_DICTIONARY
};

class CompactReader {
 public:
  struct Value;
  using Struct = std::map<int, Value>;
  struct Value {
    std::variant<int64_t, std::string, std::shared_ptr<Struct>, std::vector<Value>> v;
    int64_t i() const { return std::get<int64_t>(v); }
    const Struct& s() const { return *std::get<std::shared_ptr<Struct>>(v); }
  };

  CompactReader(const std::string& bytes, size_t pos) : bytes_(bytes), pos_(pos) {}
  size_t position() const { return pos_; }

  Struct read_struct() {
    Struct out;
    int last = 0;
    for (;;) {
      const uint8_t header = byte();
      if (header == 0) return out;
      const int type = header & 0x0F;
      const int delta = header >> 4;
      // Field ids are stored as the distance from the previous one: header 0x15 is delta 1, type
      // 5. A zero delta means the full id follows as a zigzag varint.
      const int id = delta ? last + delta : static_cast<int>(unzigzag(varint()));
      last = id;
      out[id] = read_value(type);
    }
  }

 private:
  Value read_value(int type) {
    switch (type) {
      case 1: return {int64_t{1}};
      case 2: return {int64_t{0}};
      case 3: return {int64_t{static_cast<int8_t>(byte())}};
      case 4: case 5: case 6: return {unzigzag(varint())};
      case 8: {
        const auto n = varint();
        std::string s = bytes_.substr(pos_, n);
        pos_ += n;
        return {s};
      }
      case 9: {
        const uint8_t header = byte();
        uint64_t n = header >> 4;
        // The nibble holds sizes up to 14; 15 says the real size follows.
        if (n == 15) n = varint();
        std::vector<Value> items;
        for (uint64_t k = 0; k < n; ++k) items.push_back(read_value(header & 0x0F));
        return {items};
      }
      case 12: return {std::make_shared<Struct>(read_struct())};
    }
    throw std::runtime_error("compact type " + std::to_string(type) + " not handled");
  }
  uint8_t byte() { return static_cast<uint8_t>(bytes_.at(pos_++)); }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = byte();
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      // Seven bits a byte, lowest first, and a clear top bit ends the number: 0xAC 0x02 gives 44 +
      // (2 << 7) = 300.
      if (!(b & 0x80)) return v;
    }
  }
  // Maps 0, 1, 2, 3 to 0, -1, 1, -2.
  static int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

  // Held by reference, so the string must outlive the reader.
  const std::string& bytes_;
  size_t pos_;
};

// The pages in [start, start + size) of the file.
inline std::vector<PageInfo> walk_pages(const std::string& path, int64_t start, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<PageInfo> pages;
  size_t pos = static_cast<size_t>(start);
  while (pos < static_cast<size_t>(start + size)) {
    CompactReader reader(bytes, pos);
    const auto header = reader.read_struct();
    PageInfo page;
    page.type = static_cast<int>(header.at(1).i());
    page.body_size = static_cast<int32_t>(header.at(3).i());
    // A dictionary page has its details in field 7, a version 1 data page in field 5. For a header
    // without the chosen field, at() throws.
    const auto& detail = header.at(page.type == 2 ? 7 : 5).s();
    page.num_values = static_cast<int32_t>(detail.at(1).i());
    page.encoding = static_cast<int>(detail.at(2).i());
    pages.push_back(page);
    pos = reader.position() + static_cast<size_t>(page.body_size);
  }
  return pages;
}

}  // namespace veltrane::testing
