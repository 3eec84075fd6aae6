// One column of one row group on its way into a Parquet file: rows go in as
// slices of arrays, the encoded pages and the column's footer record come out
// when the chunk is finished. A writer exists per physical type; the factory
// picks it from the field's type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array.hpp"
#include "arrow/parquet/file_metadata.hpp"
#include "arrow/parquet/writer_properties.hpp"
#include "arrow/schema.hpp"
#include "core/result.hpp"

namespace veltrane::arrow::parquet {

// One page as it goes into the file: `head`, then `body`, then `views`. The
// head is the page header (and, in an uncompressed page, its small parts:
// definition levels, value lengths); the body is bulk the page owns, kept
// apart so it is never copied to sit behind its header; an uncompressed
// page's texts are views of the caller's arrays, which the file writer holds
// until the page is written.
struct EncodedPage {
  std::string head;
  std::string body;
  std::vector<std::string_view> views;
  size_t size() const {
    size_t n = head.size() + body.size();
    for (const auto v : views) n += v.size();
    return n;
  }
};

struct EncodedColumnChunk {
  std::vector<EncodedPage> pages;  // in file order
  // Offsets in it count from the chunk's first byte; the file writer moves
  // them to file positions.
  ColumnMetaData meta_data;
};

class ColumnChunkWriter {
 public:
  virtual ~ColumnChunkWriter() = default;

  // The leaf's entry in the file schema.
  virtual SchemaElement schema_element() const = 0;
  // Appends rows [offset, offset + length) of `array`, whose type is the
  // field's type. The array must stay alive and unchanged until the chunk
  // is finished and its pages are written: pages may view its bytes.
  virtual Result<void> write(const Array& array, int64_t offset, int64_t length) = 0;
  // Closes the chunk and leaves the writer empty for the next row group.
  virtual Result<EncodedColumnChunk> finish() = 0;
  // About the bytes the chunk holds so far (pages, the open page, the
  // dictionary).
  virtual size_t buffered_bytes() const = 0;
  // Whether a page views a huge value of the caller's array: the row group
  // is then written before the write call returns, so that the array need
  // not be held until the group fills.
  virtual bool views_caller_data() const { return false; }
  // Takes back a finished chunk's pages once they are written: the next
  // chunk's pages reuse their memory instead of faulting in fresh pages.
  virtual void recycle(std::vector<EncodedPage> pages) { (void)pages; }
};

// The writer for `field` under the file column name `name`; an ArrowError
// when the field's type has no writer.
Result<std::unique_ptr<ColumnChunkWriter>> make_column_chunk_writer(const Field& field, std::string name,
                                                                    const WriterProperties& properties);

}  // namespace veltrane::arrow::parquet
