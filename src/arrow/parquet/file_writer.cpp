#include "arrow/parquet/file_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "arrow/ipc_schema.hpp"

namespace veltrane::arrow::parquet {

namespace {

constexpr std::string_view kMagic = "PAR1";

Error invalid(const std::string& what) { return ArrowError{"InvalidArgumentError", "Invalid argument error: " + what}; }

}  // namespace

Result<std::unique_ptr<FileWriter>> FileWriter::open(FileSink sink, SchemaPtr schema, WriterProperties properties,
                                                     std::vector<KeyValue> key_value_metadata) {
  if (!schema) return invalid("a Parquet file needs a schema");
  if (properties.max_row_group_length <= 0) return invalid("row groups need at least one row");
  std::unique_ptr<FileWriter> writer(
      new FileWriter(std::move(sink), std::move(schema), std::move(properties), std::move(key_value_metadata)));
  for (const auto& field : writer->schema_->fields()) {
    VELTRANE_TRY(column, make_column_chunk_writer(field, field.name, writer->properties_));
    writer->columns_.push_back(std::move(column));
  }
  // As Arrow's own writers do, so that Arrow readers get the types back.
  VELTRANE_TRY(arrow_schema, arrow_schema_metadata(*writer->schema_));
  auto& metadata = writer->key_value_metadata_;
  metadata.insert(metadata.begin(), KeyValue{kArrowSchemaKey, std::move(arrow_schema)});
  VELTRANE_CHECK(writer->sink_.write(kMagic));
  return writer;
}

Result<void> FileWriter::write_batch(const RecordBatch& batch) {
  if (closed_) return invalid("the Parquet writer is closed");
  if (batch.num_columns() != columns_.size()) {
    return invalid("batch has " + std::to_string(batch.num_columns()) + " columns, the file schema " +
                   std::to_string(columns_.size()));
  }
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (!batch.column(c)->type()->equals(*schema_->field(c).type)) {
      return invalid("column " + std::to_string(c) + " of the batch is " + batch.column(c)->type()->name() +
                     ", the file schema has " + schema_->field(c).type->name());
    }
  }
  int64_t offset = 0;
  while (offset < batch.num_rows()) {
    const int64_t take = std::min(batch.num_rows() - offset, properties_.max_row_group_length - row_group_rows_);
    // Pages view the arrays' texts until the row group is written.
    held_.insert(held_.end(), batch.columns().begin(), batch.columns().end());
    for (size_t c = 0; c < columns_.size(); ++c) VELTRANE_CHECK(columns_[c]->write(*batch.column(c), offset, take));
    row_group_rows_ += take;
    offset += take;
    if (row_group_rows_ == properties_.max_row_group_length || row_group_full_by_bytes()) {
      VELTRANE_CHECK(flush_row_group());
    }
  }
  for (const auto& column : columns_) {
    if (column->views_caller_data()) return flush_row_group();
  }
  return ok();
}

bool FileWriter::row_group_full_by_bytes() const {
  if (properties_.max_row_group_bytes == 0) return false;
  size_t bytes = 0;
  for (const auto& column : columns_) bytes += column->buffered_bytes();
  return bytes >= properties_.max_row_group_bytes;
}

Result<void> FileWriter::flush_row_group() {
  if (row_group_rows_ == 0) return ok();
  if (row_groups_.size() >= static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
    return invalid("too many row groups for one Parquet file");
  }
  RowGroup group;
  group.num_rows = row_group_rows_;
  group.file_offset = sink_.position();
  group.ordinal = static_cast<int16_t>(row_groups_.size());
  // The row group goes out in one gathered write: each column's pages are
  // kept until then and given back to their writer after it.
  std::vector<std::vector<EncodedPage>> pages;
  pages.reserve(columns_.size());
  std::vector<std::string_view> parts;
  int64_t at = sink_.position();
  for (auto& column : columns_) {
    VELTRANE_TRY(chunk, column->finish());
    const int64_t start = at;
    for (const auto& page : chunk.pages) {
      parts.push_back(page.head);
      parts.push_back(page.body);
      parts.insert(parts.end(), page.views.begin(), page.views.end());
      at += static_cast<int64_t>(page.size());
    }
    // Moving the list keeps its pages where they are, and so the parts.
    pages.push_back(std::move(chunk.pages));
    ColumnChunk meta;
    meta.file_offset = start;
    meta.meta_data = std::move(chunk.meta_data);
    meta.meta_data.data_page_offset += start;
    if (meta.meta_data.dictionary_page_offset) *meta.meta_data.dictionary_page_offset += start;
    group.total_byte_size += meta.meta_data.total_uncompressed_size;
    group.total_compressed_size += meta.meta_data.total_compressed_size;
    group.columns.push_back(std::move(meta));
  }
  VELTRANE_CHECK(sink_.write(std::span<const std::string_view>(parts)));
  for (size_t i = 0; i < columns_.size(); ++i) columns_[i]->recycle(std::move(pages[i]));
  held_.clear();
  total_rows_ += row_group_rows_;
  row_group_rows_ = 0;
  row_groups_.push_back(std::move(group));
  return ok();
}

Result<void> FileWriter::close() {
  if (closed_) return ok();
  closed_ = true;
  VELTRANE_CHECK(flush_row_group());

  FileMetaData meta;
  meta.schema.reserve(columns_.size() + 1);
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(columns_.size());
  meta.schema.push_back(std::move(root));
  for (const auto& column : columns_) meta.schema.push_back(column->schema_element());
  meta.num_rows = total_rows_;
  meta.row_groups = std::move(row_groups_);
  meta.key_value_metadata = std::move(key_value_metadata_);
  meta.created_by = properties_.created_by;
  meta.leaf_columns = columns_.size();

  std::string footer;
  serialize(meta, footer);
  const auto length = static_cast<uint32_t>(footer.size());
  for (int i = 0; i < 4; ++i) footer.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  footer.append(kMagic);
  VELTRANE_CHECK(sink_.write(footer));
  return sink_.close();
}

}  // namespace veltrane::arrow::parquet
