#include "arrow/parquet/byte_array_column_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "arrow/parquet/delta_encoder.hpp"
#include "arrow/parquet/rle_encoder.hpp"

namespace veltrane::arrow::parquet {

std::string ByteArrayColumnWriter::take_spare() {
  if (spare_bodies_.empty()) return {};
  std::string spare = std::move(spare_bodies_.back());
  spare_bodies_.pop_back();
  return spare;
}

Result<EncodedPage> ByteArrayColumnWriter::make_page(PageHeader header, std::string_view levels,
                                                     std::string_view prefix, std::string owned,
                                                     std::span<const std::string_view> views) {
  size_t size = levels.size() + prefix.size() + owned.size();
  for (const auto v : views) size += v.size();
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return Error::generic("a Parquet page of column " + name_ + " would exceed 2 GiB");
  }
  EncodedPage page;
  const bool uncompressed = compressor_.codec() == CompressionCodec::Uncompressed;
  if (uncompressed) {
    page.body = std::move(owned);
    page.views.assign(views.begin(), views.end());
  } else {
    // One stream to compress: the values joined behind their prefix.
    std::string values = take_spare();
    values.reserve(size - levels.size());
    values.assign(prefix);
    values.append(owned);
    for (const auto v : views) values.append(v);
    page.body = take_spare();
    VELTRANE_CHECK(compressor_.compress(levels, values, page.body));
    if (page.body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return Error::generic("a Parquet page of column " + name_ + " would exceed 2 GiB");
    }
    // A buffer that grew for one huge value is not kept for the next page.
    if (values.capacity() <= 2 * properties_.data_page_size) {
      values.clear();
      spare_bodies_.push_back(std::move(values));
    }
  }
  header.uncompressed_page_size = static_cast<int32_t>(size);
  header.compressed_page_size = static_cast<int32_t>(uncompressed ? size : page.body.size());
  serialize(header, page.head);
  if (uncompressed) {
    page.head.append(levels);
    page.head.append(prefix);
  }
  chunk_uncompressed_bytes_ += page.head.size() + (uncompressed ? size - levels.size() - prefix.size() : size);
  return page;
}

void ByteArrayColumnWriter::recycle(std::vector<EncodedPage> pages) {
  for (auto& page : pages) {
    // Pages that view their texts own little: only real buffers are kept,
    // as many as a chunk's pages take again.
    if (page.body.capacity() > 2 * properties_.data_page_size || page.body.capacity() < 4096 ||
        spare_bodies_.size() >= kSpareBodies) {
      continue;
    }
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
  mode_ = properties_.dictionary_enabled && !values_distinct_ ? Mode::Dictionary : Mode::Lengths;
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
  lengths_pages_ = 0;
  chunk_statistics_.reset();
  views_caller_data_ = false;
}

int ByteArrayColumnWriter::index_bit_width() const {
  return std::max(1, bit_width_of(dictionary_.empty() ? 0 : dictionary_.size() - 1));
}

size_t ByteArrayColumnWriter::estimated_page_size() const {
  // Hybrid-encoded one-bit levels never take more than two bits a row.
  const size_t levels = nullable_ ? 4 + 8 + static_cast<size_t>(page_rows_) / 4 : 0;
  if (mode_ == Mode::Lengths) return levels + delta_binary_packed_bound(lengths_.size()) + text_bytes_;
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
    // page past the dictionary, and the chunk needs no dictionary page.
    size_t bytes = 0;
    for (const uint32_t index : indices_) bytes += dictionary_.value(index).size();
    owned_texts_.reserve(bytes);
    for (const uint32_t index : indices_) {
      const auto value = dictionary_.value(index);
      lengths_.push_back(static_cast<int32_t>(value.size()));
      owned_texts_.append(value);
    }
    text_bytes_ += bytes;
    indices_.clear();
    dictionary_.clear();
  }
  mode_ = Mode::Lengths;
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

void ByteArrayColumnWriter::add_text_bytes(std::string_view bytes) {
  if (bytes.empty()) return;
  text_bytes_ += bytes.size();
  // Values next to each other in one array stay one view.
  if (!text_views_.empty() && text_views_.back().data() + text_views_.back().size() == bytes.data()) {
    text_views_.back() = std::string_view(text_views_.back().data(), text_views_.back().size() + bytes.size());
  } else {
    text_views_.push_back(bytes);
  }
}

bool ByteArrayColumnWriter::write_lengths_run(const StringArray& text, int64_t offset, int64_t length) {
  if (mode_ != Mode::Lengths || length == 0 || (!nullable_ && text.null_count() > 0)) return false;
  const auto& offsets = text.value_offsets();
  const auto first = static_cast<size_t>(offset), end = static_cast<size_t>(offset + length);
  const auto bytes = static_cast<size_t>(offsets[end] - offsets[first]);
  // A huge value takes the road that marks it.
  if (properties_.viewed_value_size > 0 && bytes >= properties_.viewed_value_size) return false;
  // The last value's check is the strictest: were the run's last value to
  // fit, no value before it would have closed the page.
  const int64_t last_rows = page_rows_ + length - 1;
  const size_t levels = nullable_ ? 4 + 8 + static_cast<size_t>(last_rows) / 4 : 0;
  if (last_rows >= properties_.max_rows_per_page ||
      levels + delta_binary_packed_bound(lengths_.size() + static_cast<size_t>(length)) + text_bytes_ + bytes >
          properties_.data_page_size) {
    return false;
  }
  const char* data = text.value_data().data();
  const bool has_nulls = text.null_count() > 0;
  if (nullable_ && has_nulls) write_out_levels();
  const bool has_levels = nullable_ && levels_written_;
  if (has_levels) def_levels_.resize(def_levels_.size() + static_cast<size_t>(length), 1);
  uint32_t* levels_out = has_levels ? def_levels_.data() + def_levels_.size() - static_cast<size_t>(length) : nullptr;
  const size_t at = lengths_.size();
  lengths_.resize(at + static_cast<size_t>(length));
  int32_t* lengths_out = lengths_.data() + at;
  size_t values = 0;
  for (size_t i = first; i < end; ++i) {
    if (has_nulls && !text.is_valid(static_cast<int64_t>(i))) {
      levels_out[i - first] = 0;
      page_statistics_.add_null();
      continue;
    }
    const int32_t size = offsets[i + 1] - offsets[i];
    lengths_out[values++] = size;
    page_statistics_.add(std::string_view(data + offsets[i], static_cast<size_t>(size)));
  }
  // Nulls have no length.
  lengths_.resize(at + values);
  // Nulls hold no bytes either: the run's texts lie in one piece.
  add_text_bytes(std::string_view(data + offsets[first], bytes));
  page_rows_ += length;
  return true;
}

Result<void> ByteArrayColumnWriter::write_values(const StringArray& text, int64_t offset, int64_t length) {
  // A slice that fits the open page past the dictionary goes in one pass.
  if (write_lengths_run(text, offset, length)) return ok();
  for (int64_t i = offset; i < offset + length; ++i) {
    const bool valid = text.is_valid(i);
    if (!valid && !nullable_) {
      return Error(ArrowError{"InvalidArgumentError",
                              "Invalid argument error: null value in non-nullable column " + name_});
    }
    const std::string_view value = valid ? text.value(i) : std::string_view();
    // What the value can add at most: its text and its length (4 bytes
    // an index or a plain length; past the dictionary, a block's share).
    const size_t length_cost = mode_ == Mode::Lengths ? delta_binary_packed_bound(lengths_.size() + 1) -
                                                            delta_binary_packed_bound(lengths_.size())
                                                      : 4;
    const size_t cost = valid ? length_cost + value.size() : 0;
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
        // chunk is written past it.
        VELTRANE_CHECK(flush_page());
        mode_ = Mode::Lengths;
      }
    }
    add_level(true);
    page_statistics_.add(value);
    ++page_rows_;
    lengths_.push_back(static_cast<int32_t>(value.size()));
    add_text_bytes(value);
    // A huge uncompressed value stays in the caller's array only until its
    // row group is written, which the file writer does before it returns.
    if (compressor_.codec() == CompressionCodec::Uncompressed && properties_.viewed_value_size > 0 &&
        value.size() >= properties_.viewed_value_size) {
      views_caller_data_ = true;
    }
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
  // A page without values (all nulls) is written plain, empty, so it needs
  // no dictionary page and no lengths.
  const bool dictionary_coded = mode_ == Mode::Dictionary && !indices_.empty();
  const bool lengths_coded = mode_ == Mode::Lengths && !lengths_.empty();
  std::string coded = take_spare();  // the indices, or the lengths
  if (dictionary_coded) {
    const int width = index_bit_width();
    coded.push_back(static_cast<char>(width));
    encode_rle_hybrid(std::span<const uint32_t>(indices_), width, coded);
  } else if (lengths_coded) {
    encode_delta_binary_packed(std::span<const int32_t>(lengths_), coded);
  }

  PageHeader header;
  header.type = PageType::DataPage;
  DataPageHeader data;
  data.num_values = static_cast<int32_t>(page_rows_);
  data.encoding = dictionary_coded ? Encoding::RleDictionary
                                    : (lengths_coded ? Encoding::DeltaLengthByteArray : Encoding::Plain);
  if (properties_.statistics_enabled) data.statistics = page_statistics_.build(properties_.max_statistics_size);
  header.data_page_header = std::move(data);
  // The indices are the bulk of a dictionary page; the lengths go with the
  // head, before the texts.
  auto made = dictionary_coded ? make_page(std::move(header), levels, {}, std::move(coded), {})
                               : make_page(std::move(header), levels, coded, std::exchange(owned_texts_, {}),
                                           std::span<const std::string_view>(text_views_));
  if (!made) return std::move(made).error();
  EncodedPage page = std::move(*made);
  pages_bytes_ += page.size();
  pages_.push_back(std::move(page));

  (dictionary_coded ? dictionary_coded_pages_ : (lengths_coded ? lengths_pages_ : plain_pages_)) += 1;
  chunk_rows_ += page_rows_;
  chunk_statistics_.merge(page_statistics_, properties_.max_statistics_size);
  page_rows_ = 0;
  def_levels_.clear();
  levels_written_ = false;
  indices_.clear();
  lengths_.clear();
  text_views_.clear();
  text_bytes_ = 0;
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
    std::string body = take_spare();
    body.assign(dictionary_.body());
    VELTRANE_TRY(page, make_page(std::move(header), {}, {}, std::move(body), {}));
    meta.dictionary_page_offset = 0;
    meta.data_page_offset = static_cast<int64_t>(page.size());
    meta.encoding_stats.push_back({PageType::DictionaryPage, Encoding::Plain, 1});
    meta.encoding_stats.push_back({PageType::DataPage, Encoding::RleDictionary, dictionary_coded_pages_});
    chunk.pages.push_back(std::move(page));
  }
  if (plain_pages_ > 0) meta.encoding_stats.push_back({PageType::DataPage, Encoding::Plain, plain_pages_});
  if (lengths_pages_ > 0) {
    meta.encoding_stats.push_back({PageType::DataPage, Encoding::DeltaLengthByteArray, lengths_pages_});
  }

  // Encodings used anywhere in the chunk, levels included.
  if (dictionary_coded_pages_ > 0 || plain_pages_ > 0) meta.encodings.push_back(Encoding::Plain);
  if (nullable_) meta.encodings.push_back(Encoding::Rle);
  if (dictionary_coded_pages_ > 0) meta.encodings.push_back(Encoding::RleDictionary);
  if (lengths_pages_ > 0) meta.encodings.push_back(Encoding::DeltaLengthByteArray);

  for (auto& page : pages_) chunk.pages.push_back(std::move(page));
  int64_t size = 0;
  for (const auto& page : chunk.pages) size += static_cast<int64_t>(page.size());
  meta.total_uncompressed_size = static_cast<int64_t>(chunk_uncompressed_bytes_);
  meta.total_compressed_size = size;
  meta.codec = compressor_.codec();
  if (properties_.statistics_enabled) meta.statistics = chunk_statistics_.build(properties_.max_statistics_size);

  // A chunk that ended before the probe's end is judged on the values it
  // coded, when they are enough to tell: in short row groups (wide rows)
  // the column would otherwise hash every one of its values.
  if (mode_ == Mode::Dictionary && dictionary_values_ >= properties_.dictionary_probe_values / 4 &&
      mostly_distinct()) {
    values_distinct_ = true;
  }
  reset_chunk();
  return chunk;
}

}  // namespace veltrane::arrow::parquet
