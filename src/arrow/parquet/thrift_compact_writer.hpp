// Writes Thrift structs in the compact protocol, the encoding of Parquet page
// headers and of the file footer. Only what those structs use is here: i32,
// i64, bool, binary, nested structs and lists. The caller writes fields in
// ascending id order inside each struct, as the protocol's id deltas assume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::arrow::parquet {

class ThriftCompactWriter {
 public:
  // Element and field type codes of the compact protocol.
  enum class Type : uint8_t {
    BoolTrue = 1,
    BoolFalse = 2,
    Byte = 3,
    I16 = 4,
    I32 = 5,
    I64 = 6,
    Double = 7,
    Binary = 8,
    List = 9,
    Set = 10,
    Map = 11,
    Struct = 12,
  };

  explicit ThriftCompactWriter(std::string& out) : out_(out) {}

  // A top-level struct: begin_struct() ... end_struct().
  void begin_struct();
  void end_struct();  // writes the stop byte

  void field_i16(int16_t id, int16_t value);
  void field_i32(int16_t id, int32_t value);
  void field_i64(int16_t id, int64_t value);
  void field_bool(int16_t id, bool value);
  void field_binary(int16_t id, std::string_view value);
  // A nested struct field; close it with end_struct().
  void begin_struct_field(int16_t id);
  // A list field of `size` elements of `element`; then write the elements.
  void begin_list_field(int16_t id, Type element, size_t size);

  // List elements.
  void element_i32(int32_t value) { write_varint(zigzag(value)); }
  void element_binary(std::string_view value);
  void begin_struct_element() { begin_struct(); }

 private:
  void field_header(int16_t id, Type type);
  void write_varint(uint64_t value);
  static uint64_t zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  }

  std::string& out_;
  std::vector<int16_t> last_field_ids_;
};

}  // namespace veltrane::arrow::parquet
