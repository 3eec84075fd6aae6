// Column chunk writer for UTF-8 text (Parquet BYTE_ARRAY with the STRING
// logical type). Values are dictionary-encoded while the dictionary's plain
// form stays within its limit; past that the chunk keeps the pages written so
// far and continues in DELTA_LENGTH_BYTE_ARRAY, whose lengths sit apart from
// the texts: an uncompressed page then views the texts where the caller's
// arrays hold them instead of copying each value. Definition levels (one
// bit) are RLE-encoded; every data page carries its own statistics.
//
// The chunk's pages stay in memory until finish(), because the dictionary
// page has to precede them in the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/parquet/column_chunk_writer.hpp"
#include "arrow/parquet/page_compressor.hpp"
#include "arrow/parquet/text_dictionary.hpp"
#include "arrow/parquet/text_statistics.hpp"

namespace veltrane::arrow::parquet {

class ByteArrayColumnWriter final : public ColumnChunkWriter {
 public:
  ByteArrayColumnWriter(std::string name, bool nullable, const WriterProperties& properties);

  SchemaElement schema_element() const override;
  Result<void> write(const Array& array, int64_t offset, int64_t length) override;
  Result<EncodedColumnChunk> finish() override;
  size_t buffered_bytes() const override;
  bool views_caller_data() const override { return views_caller_data_; }
  void recycle(std::vector<EncodedPage> pages) override;

 private:
  enum class Mode { Dictionary, Lengths };

  Result<void> write_values(const StringArray& text, int64_t offset, int64_t length);
  // Writes the slice when the chunk is past its dictionary and the whole
  // slice fits the open page; false, writing nothing, when it does not.
  bool write_lengths_run(const StringArray& text, int64_t offset, int64_t length);
  // The open page's texts go on with `bytes`.
  void add_text_bytes(std::string_view bytes);
  // The level of the open page's next row (before it is counted); the
  // implicit ones are written out at its first null.
  void add_level(bool valid);
  void write_out_levels();

  int index_bit_width() const;
  bool mostly_distinct() const;
  Result<void> give_up_dictionary();
  // An upper bound of the current page's body size.
  size_t estimated_page_size() const;
  Result<void> flush_page();
  void reset_chunk();
  // The page of `header` over `levels`, then the values: `prefix`, `owned`
  // (which becomes the body) and `views`, in that order. Compressed, the
  // body is a spare buffer.
  Result<EncodedPage> make_page(PageHeader header, std::string_view levels, std::string_view prefix,
                                std::string owned, std::span<const std::string_view> views);
  std::string take_spare();

  std::string name_;
  bool nullable_;
  WriterProperties properties_;

  Mode mode_;
  // The probe found the column's values nearly all distinct: its later
  // chunks start plain rather than hash their first values again.
  bool values_distinct_ = false;
  // The dictionary's room for the probe is still to be made (reset_chunk).
  bool reserve_pending_ = false;
  static constexpr size_t kReserveAfterDistinct = 256;
  TextDictionary dictionary_;
  size_t dictionary_values_ = 0;  // values of the chunk coded so far

  // The page being filled, in the chunk's current mode.
  int64_t page_rows_ = 0;
  // The page's levels are only written out from its first null on: until
  // then they are all 1, one a row.
  std::vector<uint32_t> def_levels_;
  bool levels_written_ = false;
  std::vector<uint32_t> indices_;
  // A page past the dictionary: its values' lengths, and their texts, the
  // first in `owned_texts_` (the dictionary's values when it was given up
  // with the page open), the rest viewed in the caller's arrays.
  std::vector<int32_t> lengths_;
  std::string owned_texts_;
  std::vector<std::string_view> text_views_;
  size_t text_bytes_ = 0;
  TextStatistics page_statistics_;

  // The chunk so far.
  std::vector<EncodedPage> pages_;
  size_t pages_bytes_ = 0;
  size_t chunk_uncompressed_bytes_ = 0;  // headers included
  int64_t chunk_rows_ = 0;
  int32_t dictionary_coded_pages_ = 0;
  int32_t plain_pages_ = 0;  // without values: all null
  int32_t lengths_pages_ = 0;
  TextStatistics chunk_statistics_;
  bool views_caller_data_ = false;  // a page of the chunk views a huge value
  // Bodies of the chunk before, emptied, for the next pages.
  std::vector<std::string> spare_bodies_;
  static constexpr size_t kSpareBodies = 64;
  PageCompressor compressor_;
};

}  // namespace veltrane::arrow::parquet
