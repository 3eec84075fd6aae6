#include "arrow/parquet/column_chunk_writer.hpp"

#include "arrow/parquet/byte_array_column_writer.hpp"

namespace veltrane::arrow::parquet {

Result<std::unique_ptr<ColumnChunkWriter>> make_column_chunk_writer(const Field& field, std::string name,
                                                                    const WriterProperties& properties) {
  switch (field.type->id()) {
    case TypeId::Utf8:
      return std::unique_ptr<ColumnChunkWriter>(
          std::make_unique<ByteArrayColumnWriter>(std::move(name), field.nullable, properties));
    default:
      break;
  }
  return Error(ArrowError{"NotImplemented", "NotImplemented: no Parquet writer for type " + field.type->name()});
}

}  // namespace veltrane::arrow::parquet
