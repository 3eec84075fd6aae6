#include "arrow/parquet/thrift_compact_writer.hpp"

#include "arrow/parquet/varint.hpp"

namespace veltrane::arrow::parquet {

void ThriftCompactWriter::begin_struct() { last_field_ids_.push_back(0); }

void ThriftCompactWriter::end_struct() {
  out_.push_back('\0');
  last_field_ids_.pop_back();
}

void ThriftCompactWriter::field_header(int16_t id, Type type) {
  int16_t& last = last_field_ids_.back();
  const int delta = id - last;
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<int>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    write_varint(zigzag(id));
  }
  last = id;
}

void ThriftCompactWriter::field_i16(int16_t id, int16_t value) {
  field_header(id, Type::I16);
  write_varint(zigzag(value));
}

void ThriftCompactWriter::field_i32(int16_t id, int32_t value) {
  field_header(id, Type::I32);
  write_varint(zigzag(value));
}

void ThriftCompactWriter::field_i64(int16_t id, int64_t value) {
  field_header(id, Type::I64);
  write_varint(zigzag(value));
}

void ThriftCompactWriter::field_bool(int16_t id, bool value) {
  // The value travels in the field header's type nibble.
  field_header(id, value ? Type::BoolTrue : Type::BoolFalse);
}

void ThriftCompactWriter::field_binary(int16_t id, std::string_view value) {
  field_header(id, Type::Binary);
  element_binary(value);
}

void ThriftCompactWriter::begin_struct_field(int16_t id) {
  field_header(id, Type::Struct);
  begin_struct();
}

void ThriftCompactWriter::begin_list_field(int16_t id, Type element, size_t size) {
  field_header(id, Type::List);
  const auto code = static_cast<uint8_t>(element);
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | code));
  } else {
    out_.push_back(static_cast<char>(0xF0 | code));
    write_varint(size);
  }
}

void ThriftCompactWriter::element_binary(std::string_view value) {
  write_varint(value.size());
  out_.append(value);
}

void ThriftCompactWriter::write_varint(uint64_t value) { append_varint(value, out_); }

}  // namespace veltrane::arrow::parquet
