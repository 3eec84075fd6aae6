#include "arrow/parquet/byte_array_column_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "arrow/parquet/rle_encoder.hpp"

namespace veltrane::arrow::parquet {

namespace {

void put_u32_le(uint32_t v, std::string& out) {
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(bytes, 4);
}

void put_plain(std::string_view value, std::string& out) {
  put_u32_le(static_cast<uint32_t>(value.size()), out);
  out.append(value);
}

}  // namespace

std::string ByteArrayColumnWriter::take_spare() {
  if (spare_bodies_.empty()) return {};
  std::string spare = std::move(spare_bodies_.back());
  spare_bodies_.pop_back();
  return spare;
}

void ByteArrayColumnWriter::size_plain_body(size_t first_value) {
  if (!plain_values_.empty() || plain_values_.capacity() >= std::max(properties_.data_page_size, first_value)) return;
  // A page's body is sized once: grown by doubling, each page would copy
  // itself several times over and fault in every new buffer. A body the
  // file already holds has its memory faulted in: it goes first.
  if (!spare_bodies_.empty()) plain_values_ = take_spare();
  plain_values_.reserve(std::max(properties_.data_page_size, first_value));
}

Result<EncodedPage> ByteArrayColumnWriter::make_page(PageHeader header, std::string_view levels,
                                                     std::string_view values, std::string* owned, bool view) {
  const size_t size = levels.size() + values.size();
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return Error::generic("a Parquet page of column " + name_ + " would exceed 2 GiB");
  }
  EncodedPage page;
  if (compressor_.codec() == CompressionCodec::Uncompressed) {
    if (view) {
      page.view = values;
    } else if (owned) {
      // The values' buffer gets a spare only when the next page opens: by
      // then the row group before has handed its bodies back.
      page.body = std::exchange(*owned, std::string());
    } else {
      page.body = take_spare();
      page.body.assign(values);
    }
  } else {
    page.body = take_spare();
    VELTRANE_CHECK(compressor_.compress(levels, values, page.body));
    if (page.body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return Error::generic("a Parquet page of column " + name_ + " would exceed 2 GiB");
    }
    // A buffer that grew for one huge value is not kept for the next page.
    if (owned && owned->capacity() > 2 * properties_.data_page_size) std::string().swap(*owned);
  }
  header.uncompressed_page_size = static_cast<int32_t>(size);
  header.compressed_page_size =
      static_cast<int32_t>(compressor_.codec() == CompressionCodec::Uncompressed ? size : page.body.size());
  serialize(header, page.head);
  if (compressor_.codec() == CompressionCodec::Uncompressed) page.head.append(levels);
  chunk_uncompressed_bytes_ += page.head.size() + (compressor_.codec() == CompressionCodec::Uncompressed
                                                       ? page.body.size() + page.view.size() : size);
  return page;
}

void ByteArrayColumnWriter::recycle(std::vector<EncodedPage> pages) {
  for (auto& page : pages) {
    if (page.body.capacity() > 2 * properties_.data_page_size) continue;
    page.body.clear();
    spare_bodies_.push_back(std::move(page.body));
  }
}

ByteArrayColumnWriter::ByteArrayColumnWriter(std::string name, bool nullable, const WriterProperties& properties)
    : name_(std::move(name)), nullable_(nullable), properties_(properties), compressor_(properties.compression) {
  reset_chunk();
}

SchemaElement ByteArrayColumnWriter::schema_element() const {
  SchemaElement e;
  e.type = PhysicalType::ByteArray;
  e.repetition_type = nullable_ ? Repetition::Optional : Repetition::Required;
  e.name = name_;
  e.converted_type = ConvertedType::Utf8;
  e.logical_type = LogicalType::String;
  return e;
}

void ByteArrayColumnWriter::reset_chunk() {
  mode_ = properties_.dictionary_enabled && !values_distinct_ ? Mode::Dictionary : Mode::Plain;
  dictionary_.clear();
  // The probe's values are made room for once the chunk has a few hundred
  // distinct ones (see write_values); a small chunk keeps the small table.
  reserve_pending_ = mode_ == Mode::Dictionary && properties_.dictionary_gives_up_when_distinct;
  dictionary_values_ = 0;
  pages_.clear();
  pages_bytes_ = 0;
  chunk_uncompressed_bytes_ = 0;
  chunk_rows_ = 0;
  dictionary_coded_pages_ = 0;
  plain_pages_ = 0;
  chunk_statistics_.reset();
  views_caller_data_ = false;
}

int ByteArrayColumnWriter::index_bit_width() const {
  return std::max(1, bit_width_of(dictionary_.empty() ? 0 : dictionary_.size() - 1));
}

size_t ByteArrayColumnWriter::estimated_page_size() const {
  // Hybrid-encoded one-bit levels never take more than two bits a row.
  const size_t levels = nullable_ ? 4 + 8 + static_cast<size_t>(page_rows_) / 4 : 0;
  if (mode_ == Mode::Plain) return levels + plain_values_.size();
  return levels + 1 + 8 + (indices_.size() * static_cast<size_t>(index_bit_width()) + 7) / 8 + indices_.size() / 8;
}

bool ByteArrayColumnWriter::mostly_distinct() const {
  return properties_.dictionary_gives_up_when_distinct && dictionary_.size() * 10 > dictionary_values_ * 9;
}

Result<void> ByteArrayColumnWriter::give_up_dictionary() {
  if (dictionary_coded_pages_ > 0) {
    // Pages already rely on the dictionary: the usual fallback.
    VELTRANE_CHECK(flush_page());
  } else {
    // Nothing refers to the dictionary yet but the open page: rewrite that
    // page plain, and the chunk needs no dictionary page at all.
    size_plain_body(0);
    for (const uint32_t index : indices_) put_plain(dictionary_.value(index), plain_values_);
    indices_.clear();
    dictionary_.clear();
  }
  mode_ = Mode::Plain;
  return ok();
}

size_t ByteArrayColumnWriter::buffered_bytes() const {
  return pages_bytes_ + estimated_page_size() + dictionary_.body().size();
}

Result<void> ByteArrayColumnWriter::write(const Array& array, int64_t offset, int64_t length) {
  if (array.type()->id() != TypeId::Utf8) {
    return Error(ArrowError{"InvalidArgumentError", "Invalid argument error: column " + name_ +
                                                        " expects utf8, got " + array.type()->name()});
  }
  auto written = write_values(static_cast<const StringArray&>(array), offset, length);
  // The open page's extremes may view `array`, which the caller keeps no longer.
  page_statistics_.settle(properties_.max_statistics_size);
  return written;
}

void ByteArrayColumnWriter::write_out_levels() {
  if (levels_written_) return;
  def_levels_.assign(static_cast<size_t>(page_rows_), 1);
  levels_written_ = true;
}

void ByteArrayColumnWriter::add_level(bool valid) {
  if (!nullable_) return;
  if (!valid) write_out_levels();
  if (levels_written_) def_levels_.push_back(valid ? 1 : 0);
}

bool ByteArrayColumnWriter::write_plain_run(const StringArray& text, int64_t offset, int64_t length) {
  if (mode_ != Mode::Plain || length == 0 || (!nullable_ && text.null_count() > 0)) return false;
  const auto& offsets = text.value_offsets();
  const auto first = static_cast<size_t>(offset), end = static_cast<size_t>(offset + length);
  const size_t bytes = static_cast<size_t>(offsets[end] - offsets[first]) + 4 * static_cast<size_t>(length);
  // The last value's check is the strictest: were the run's last value to
  // fit, no value before it would have closed the page, and none of them
  // is large enough for a page of its own.
  const int64_t last_rows = page_rows_ + length - 1;
  const size_t levels = nullable_ ? 4 + 8 + static_cast<size_t>(last_rows) / 4 : 0;
  if (last_rows >= properties_.max_rows_per_page ||
      levels + plain_values_.size() + bytes > properties_.data_page_size) {
    return false;
  }
  size_plain_body(0);
  const size_t at = plain_values_.size();
  plain_values_.resize(at + bytes);
  char* out = plain_values_.data() + at;
  const char* data = text.value_data().data();
  const size_t data_size = text.value_data().size();
  const bool has_nulls = text.null_count() > 0;
  if (nullable_ && has_nulls) write_out_levels();
  const bool has_levels = nullable_ && levels_written_;
  if (has_levels) def_levels_.resize(def_levels_.size() + static_cast<size_t>(length), 1);
  uint32_t* levels_out = has_levels ? def_levels_.data() + def_levels_.size() - static_cast<size_t>(length) : nullptr;
  size_t written = 0;
  for (size_t i = first; i < end; ++i) {
    if (has_nulls && !text.is_valid(static_cast<int64_t>(i))) {
      levels_out[i - first] = 0;
      page_statistics_.add_null();
      continue;
    }
    const auto size = static_cast<uint32_t>(offsets[i + 1] - offsets[i]);
    const char* value = data + offsets[i];
    const char le[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                        static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    std::memcpy(out + written, le, 4);
    // Most values are short: a fixed 16-byte copy, where both buffers hold
    // 16 bytes from there, costs less than a library call. The bytes past
    // the value fall in the run's own room and are overwritten or cut off.
    if (size <= 16 && written + 4 + 16 <= bytes && static_cast<size_t>(offsets[i]) + 16 <= data_size) {
      std::memcpy(out + written + 4, value, 16);
    } else {
      std::memcpy(out + written + 4, value, size);
    }
    written += 4 + size;
    page_statistics_.add(std::string_view(value, size));
  }
  // Nulls wrote nothing.
  plain_values_.resize(at + written);
  page_rows_ += length;
  return true;
}

Result<void> ByteArrayColumnWriter::write_values(const StringArray& text, int64_t offset, int64_t length) {
  // A slice that fits the open plain page goes in one pass.
  if (write_plain_run(text, offset, length)) return ok();
  for (int64_t i = offset; i < offset + length; ++i) {
    const bool valid = text.is_valid(i);
    if (!valid && !nullable_) {
      return Error(ArrowError{"InvalidArgumentError",
                              "Invalid argument error: null value in non-nullable column " + name_});
    }
    const std::string_view value = valid ? text.value(i) : std::string_view();
    // The plain size bounds what a value can add in either mode.
    const size_t cost = valid ? 4 + value.size() : 0;
    if (page_rows_ > 0 && (page_rows_ >= properties_.max_rows_per_page ||
                           estimated_page_size() + cost > properties_.data_page_size)) {
      VELTRANE_CHECK(flush_page());
    }
    if (!valid) {
      add_level(false);
      page_statistics_.add_null();
      ++page_rows_;
      continue;
    }
    if (mode_ == Mode::Dictionary) {
      // The probe's values fit without the table growing on the way; a
      // small result never pays for that table.
      if (reserve_pending_ && dictionary_.size() >= kReserveAfterDistinct) {
        reserve_pending_ = false;
        dictionary_.reserve(properties_.dictionary_probe_values);
      }
      if (const auto index = dictionary_.index_of(value, properties_.dictionary_page_size_limit)) {
        add_level(true);
        indices_.push_back(*index);
        page_statistics_.add(value);
        ++page_rows_;
        if (++dictionary_values_ == properties_.dictionary_probe_values && mostly_distinct()) {
          values_distinct_ = true;
          VELTRANE_CHECK(give_up_dictionary());
        }
        continue;
      }
      if (mostly_distinct()) {
        // Full before the probe's end on values nearly all distinct (large
        // ones): as when the probe finds it, the chunk and the column's later
        // chunks are plain, without a dictionary page where none is needed.
        values_distinct_ = true;
        VELTRANE_CHECK(give_up_dictionary());
        if (page_rows_ > 0 && estimated_page_size() + cost > properties_.data_page_size) VELTRANE_CHECK(flush_page());
      } else {
        // The dictionary is full: the pages so far keep it, the rest of the
        // chunk is written plain.
        VELTRANE_CHECK(flush_page());
        mode_ = Mode::Plain;
      }
    }
    add_level(true);
    page_statistics_.add(value);
    ++page_rows_;
    const bool compressed = compressor_.codec() != CompressionCodec::Uncompressed;
    if ((compressed && cost > properties_.data_page_size) ||
        (!compressed && properties_.viewed_value_size > 0 && value.size() >= properties_.viewed_value_size)) {
      // A value larger than a page is a page of its own (the open one was
      // flushed above), compressed straight from the caller's array; a huge
      // uncompressed one stays in that array until its row group is written.
      large_value_ = value;
      VELTRANE_CHECK(flush_page());
      continue;
    }
    size_plain_body(cost);
    put_plain(value, plain_values_);
  }
  return ok();
}

Result<void> ByteArrayColumnWriter::flush_page() {
  if (page_rows_ == 0) return ok();
  std::string levels;  // with its 4-byte length prefix
  if (nullable_) {
    levels.resize(4);
    if (levels_written_) {
      encode_rle_hybrid(std::span<const uint32_t>(def_levels_), 1, levels);
    } else {
      encode_rle_repeated(1, static_cast<size_t>(page_rows_), 1, levels);
    }
    const auto length = static_cast<uint32_t>(levels.size() - 4);
    for (int i = 0; i < 4; ++i) levels[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  // A dictionary-mode page without values (all nulls) is written plain, so
  // it needs no dictionary page.
  const bool dictionary_coded = mode_ == Mode::Dictionary && !indices_.empty();
  std::string coded_indices;
  if (dictionary_coded) {
    const int width = index_bit_width();
    coded_indices.push_back(static_cast<char>(width));
    encode_rle_hybrid(std::span<const uint32_t>(indices_), width, coded_indices);
  }
  std::string& values = dictionary_coded ? coded_indices : plain_values_;
  if (!large_value_.empty()) put_u32_le(static_cast<uint32_t>(large_value_.size()), levels);

  PageHeader header;
  header.type = PageType::DataPage;
  DataPageHeader data;
  data.num_values = static_cast<int32_t>(page_rows_);
  data.encoding = dictionary_coded ? Encoding::RleDictionary : Encoding::Plain;
  if (properties_.statistics_enabled) data.statistics = page_statistics_.build(properties_.max_statistics_size);
  header.data_page_header = std::move(data);
  auto made = large_value_.empty() ? make_page(std::move(header), levels, values, &values)
                                    : make_page(std::move(header), levels, large_value_, nullptr, true);
  large_value_ = {};
  if (!made) return std::move(made).error();
  EncodedPage page = std::move(*made);
  if (!page.view.empty()) views_caller_data_ = true;
  pages_bytes_ += page.size();
  pages_.push_back(std::move(page));

  (dictionary_coded ? dictionary_coded_pages_ : plain_pages_) += 1;
  chunk_rows_ += page_rows_;
  chunk_statistics_.merge(page_statistics_, properties_.max_statistics_size);
  page_rows_ = 0;
  def_levels_.clear();
  levels_written_ = false;
  indices_.clear();
  plain_values_.clear();
  page_statistics_.reset();
  return ok();
}

Result<EncodedColumnChunk> ByteArrayColumnWriter::finish() {
  VELTRANE_CHECK(flush_page());
  EncodedColumnChunk chunk;
  ColumnMetaData& meta = chunk.meta_data;
  meta.type = PhysicalType::ByteArray;
  meta.path_in_schema = {name_};
  meta.num_values = chunk_rows_;

  if (dictionary_coded_pages_ > 0) {
    PageHeader header;
    header.type = PageType::DictionaryPage;
    header.dictionary_page_header = DictionaryPageHeader{static_cast<int32_t>(dictionary_.size()), Encoding::Plain};
    VELTRANE_TRY(page, make_page(std::move(header), {}, dictionary_.body(), nullptr));
    meta.dictionary_page_offset = 0;
    meta.data_page_offset = static_cast<int64_t>(page.size());
    meta.encoding_stats.push_back({PageType::DictionaryPage, Encoding::Plain, 1});
    meta.encoding_stats.push_back({PageType::DataPage, Encoding::RleDictionary, dictionary_coded_pages_});
    chunk.pages.push_back(std::move(page));
  }
  if (plain_pages_ > 0) meta.encoding_stats.push_back({PageType::DataPage, Encoding::Plain, plain_pages_});

  // Encodings used anywhere in the chunk, levels included.
  if (dictionary_coded_pages_ > 0 || plain_pages_ > 0) meta.encodings.push_back(Encoding::Plain);
  if (nullable_) meta.encodings.push_back(Encoding::Rle);
  if (dictionary_coded_pages_ > 0) meta.encodings.push_back(Encoding::RleDictionary);

  for (auto& page : pages_) chunk.pages.push_back(std::move(page));
  int64_t size = 0;
  for (const auto& page : chunk.pages) size += static_cast<int64_t>(page.size());
  meta.total_uncompressed_size = static_cast<int64_t>(chunk_uncompressed_bytes_);
  meta.total_compressed_size = size;
  meta.codec = compressor_.codec();
  if (properties_.statistics_enabled) meta.statistics = chunk_statistics_.build(properties_.max_statistics_size);

  reset_chunk();
  return chunk;
}

}  // namespace veltrane::arrow::parquet
