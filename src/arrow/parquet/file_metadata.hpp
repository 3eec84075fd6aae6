// The Parquet format's page headers and footer records, as far as this
// writer fills them, and their Thrift compact encoding. Field ids and enum
// values are those of the format's Thrift definition; readers depend on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::arrow::parquet {

enum class PhysicalType : int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

enum class Encoding : int32_t {
  Plain = 0,
  PlainDictionary = 2,
  Rle = 3,
  BitPacked = 4,
  DeltaLengthByteArray = 6,
  RleDictionary = 8,
};

enum class CompressionCodec : int32_t { Uncompressed = 0, Snappy = 1, Zstd = 6 };

enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

enum class Repetition : int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class ConvertedType : int32_t { Utf8 = 0 };

// Members of the LogicalType union that the writer uses.
enum class LogicalType { String };

struct Statistics {
  int64_t null_count = 0;
  // Unsigned byte-wise order (the type-defined order of UTF-8 text).
  std::optional<std::string> max_value;
  std::optional<std::string> min_value;
};

struct DataPageHeader {
  int32_t num_values = 0;  // rows in the page, nulls included
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
  std::optional<Statistics> statistics;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<Repetition> repetition_type;
  std::string name;
  std::optional<int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<LogicalType> logical_type;
};

struct PageEncodingStats {
  PageType page_type = PageType::DataPage;
  Encoding encoding = Encoding::Plain;
  int32_t count = 0;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::ByteArray;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  CompressionCodec codec = CompressionCodec::Uncompressed;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
  std::vector<PageEncodingStats> encoding_stats;
};

struct ColumnChunk {
  int64_t file_offset = 0;  // where the chunk's first page starts
  ColumnMetaData meta_data;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
  int64_t file_offset = 0;
  int64_t total_compressed_size = 0;
  int16_t ordinal = 0;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct FileMetaData {
  int32_t version = 2;
  std::vector<SchemaElement> schema;  // depth-first, the root first
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;  // written only when not empty
  std::string created_by;
  // Number of leaf columns; each gets the type-defined sort order.
  size_t leaf_columns = 0;
};

// Appends the Thrift compact encoding to `out`.
void serialize(const PageHeader& header, std::string& out);
void serialize(const FileMetaData& metadata, std::string& out);

}  // namespace veltrane::arrow::parquet
