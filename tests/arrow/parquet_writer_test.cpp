// The Parquet writer against DuckDB as the reader: every written file must
// read back cell for cell, and its footer must say what the writer promises
// (schema, row groups, encodings, statistics).
#include <gtest/gtest.h>


#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <functional>
#include <string>
#include <vector>

#include "arrow/duckdb_oracle.hpp"
#include "arrow/parquet_page_walker.hpp"
#include "arrow/parquet/file_writer.hpp"
#include "arrow/string_builder.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::arrow::parquet {
namespace {

using testing::Cell;
using testing::DuckDbOracle;
using testing::Rows;
using Column = std::vector<Cell>;

// One batch from columns of equal length; fields "0", "1", ...
RecordBatchPtr make_batch(const std::vector<Column>& columns, int64_t rows, bool nullable = true) {
  std::vector<Field> fields;
  std::vector<ArrayPtr> arrays;
  for (size_t c = 0; c < columns.size(); ++c) {
    fields.push_back({std::to_string(c), utf8(), nullable});
    StringBuilder builder;
    for (const auto& cell : columns[c]) builder.append_optional(cell);
    arrays.push_back(*builder.finish());
  }
  auto batch = RecordBatch::make(std::make_shared<const Schema>(std::move(fields)), std::move(arrays), rows);
  if (!batch) throw std::runtime_error(batch.error().display());
  return *batch;
}

// The schema comes apart from the batches because some tests write a file with no batch at all.
// The footer is only complete after close(), so its result is the result of the whole write.
Result<void> write_file(const std::filesystem::path& path, const std::vector<RecordBatchPtr>& batches,
                        SchemaPtr schema, const WriterProperties& properties = {}) {
  VELTRANE_TRY(sink, FileSink::create(path));
  VELTRANE_TRY(writer, FileWriter::open(std::move(sink), std::move(schema), properties));
  for (const auto& b : batches) VELTRANE_CHECK(writer->write_batch(*b));
  return writer->close();
}

// Row-major view of the batches, as DuckDB gives them back.
Rows rows_of(const std::vector<RecordBatchPtr>& batches) {
  Rows rows;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::vector<Cell> row;
      for (size_t c = 0; c < b->num_columns(); ++c) {
        // The cast is unchecked and holds because make_batch builds utf8 columns only. The text is
        // copied into the cell, so the rows stay valid after the batches are gone.
        const auto& a = static_cast<const StringArray&>(*b->column(c));
        row.push_back(a.is_null(r) ? Cell() : Cell(std::string(a.value(r))));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Batches of `batch_rows` rows with one column whose row i is cell(i).
std::vector<RecordBatchPtr> generated(int64_t rows, int64_t batch_rows, const std::function<Cell(int64_t)>& cell) {
  std::vector<RecordBatchPtr> out;
  for (int64_t start = 0; start < rows; start += batch_rows) {
    Column column;
    // The min cuts the last batch short: 2500 rows in batches of 1024 give 1024, 1024 and 452.
    for (int64_t i = start; i < std::min(rows, start + batch_rows); ++i) column.push_back(cell(i));
    out.push_back(make_batch({column}, static_cast<int64_t>(column.size())));
  }
  return out;
}

// Limits low enough that a few thousand short values fill many pages and overflow the dictionary,
// without large test data.
WriterProperties small_pages() {
  WriterProperties p;
  p.data_page_size = 256;
  p.dictionary_page_size_limit = 512;
  return p;
}

// Gives each test its own directory and DuckDB instance. scan() and metadata() return SQL text to
// place after FROM, with the path quoted as a literal; they run nothing themselves.
class ParquetWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) { return dir_.path() / name; }
  std::string scan(const std::filesystem::path& path) { return "read_parquet(" + DuckDbOracle::literal(path.string()) + ")"; }
  std::string metadata(const std::filesystem::path& path) {
    return "parquet_metadata(" + DuckDbOracle::literal(path.string()) + ")";
  }

  testing::TempDir dir_{"parquet-writer"};
  DuckDbOracle duck_;
};

TEST_F(ParquetWriterTest, ReadsBackCellForCell) {
  // The odd 17 bytes keep the length off a multiple of the 1 MiB limits.
  const std::string huge(3 * 1024 * 1024 + 17, 'h');
  struct Case {
    const char* name;
    std::vector<RecordBatchPtr> batches;
    WriterProperties properties;
  };
  const std::vector<Case> cases = {
      {"nulls, empty and multi-byte texts",
       {make_batch({{"a", std::nullopt, "", "żółć", "日本語", "🙂👍", std::nullopt},
                    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                   7),
        make_batch({{"", "a"}, {"x", ""}}, 2)},
       {}},
      {"a value larger than a page and than the dictionary limit",
       {make_batch({{"x", huge, "y", std::nullopt, huge, "x"}}, 6)}, {}},
      {"many small pages, dictionary full early",
       generated(3000, 1024, [](int64_t i) { return i % 7 == 0 ? Cell() : Cell("v" + std::to_string(i % 300)); }),
       small_pages()},
      {"default limits crossed: 1 MiB pages and dictionary",
       generated(150000, 1024, [](int64_t i) { return Cell("row-" + std::to_string(i * 7919 % 150000) + "-text"); }),
       {}},
      {"one repeated value", generated(5000, 1024, [](int64_t) { return Cell("same"); }), {}},
      {"dictionary off", generated(2000, 1024, [](int64_t i) { return Cell(std::to_string(i % 10)); }),
       [] {
         // Ten distinct values would suit a dictionary well, so only the switch keeps this column
         // from using one.
         WriterProperties p;
         p.dictionary_enabled = false;
         p.data_page_size = 512;
         return p;
       }()},
      // Levels of a page stay implicit until its first null.
      {"a few rows, none null", {make_batch({{"a", "b", "c"}}, 3)}, {}},
      {"the first null late in a dictionary page",
       generated(3000, 1024, [](int64_t i) { return i == 2100 ? Cell() : Cell("v" + std::to_string(i % 50)); }), {}},
      {"the first null late in a plain page",
       generated(3000, 1024, [](int64_t i) { return i == 2100 || i == 2990 ? Cell() : Cell(std::to_string(i)); }),
       [] {
         // Row 2100 is row 52 of the third batch (2 * 1024 + 52), so two whole batches without a
         // null come before it. Row 2990 then adds a null once the levels are explicit.
         WriterProperties p;
         p.dictionary_enabled = false;
         return p;
       }()},
      {"plain runs of every short length, nulls among them",
       generated(3000, 1024,
                 [](int64_t i) { return i % 9 == 4 ? Cell() : Cell(std::string(i % 41, static_cast<char>('a' + i % 26))); }),
       [] {
         // Lengths run from 0 to 40. As 41 and 9 share no factor, each length turns up both as a
         // text and in the place of a null within 369 rows.
         WriterProperties p;
         p.dictionary_enabled = false;
         return p;
       }()},
      // Past the dictionary the lengths are delta-packed apart from the
      // texts, which pages view in the batches' arrays.
      {"lengths past the dictionary: nulls, empty and non-ASCII texts, every width, across batches",
       generated(5000, 333,
                 [](int64_t i) {
                   // The order of the checks decides rows that match several: row 187 divides by
                   // 17 and by 11 and is null, row 55 divides by 11 and by 5 and is empty.
                   if (i % 17 == 0) return Cell();
                   if (i % 11 == 0) return Cell("");
                   if (i % 5 == 0) return Cell("żółć-" + std::to_string(i) + "-日本語");
                   // Lengths climb by 37 and drop by 2964 where the modulus wraps: row 81 has 2997
                   // bytes and row 82 has 33. The packed deltas thus range from small to large and
                   // take both signs.
                   return Cell(std::string(static_cast<size_t>(i * 37 % 3001), static_cast<char>('a' + i % 26)));
                 }),
       [] {
         // Smaller pages than the default, so the column spreads over many of them and values from
         // different batches meet in one page.
         WriterProperties p;
         p.dictionary_enabled = false;
         p.data_page_size = 64 * 1024;
         return p;
       }()},
      {"pages of 33 values: miniblocks cut short",
       generated(1000, 100, [](int64_t i) { return i % 7 == 3 ? Cell() : Cell(std::to_string(i * i)); }),
       [] {
         // The limit counts rows, and every seventh is null, so a full page of 33 rows holds only
         // 28 or 29 lengths.
         WriterProperties p;
         p.dictionary_enabled = false;
         p.max_rows_per_page = 33;
         return p;
       }()},
      {"pages of 129 values: a block and one delta",
       generated(1000, 1000, [](int64_t i) { return Cell(std::string(static_cast<size_t>(i % 130), 'x')); }),
       [] {
         // Lengths run from 0 to 129 and fall back to 0, a period one longer than the page. The
         // drop of 129 therefore moves by one place from page to page: page 1 begins 129, 0, 1 and
         // page 2 begins 128, 129, 0. The 1000 rows make seven pages of 129 and one of 97.
         WriterProperties p;
         p.dictionary_enabled = false;
         p.max_rows_per_page = 129;
         return p;
       }()},
      {"a page of nulls past the dictionary",
       generated(300, 100, [](int64_t i) { return i < 200 ? Cell() : Cell("v" + std::to_string(i)); }),
       [] {
         // The page limit equals the batch size, so the first two pages hold 100 nulls each and
         // have no lengths or texts to encode, while the third holds 100 values.
         WriterProperties p;
         p.dictionary_enabled = false;
         p.max_rows_per_page = 100;
         return p;
       }()},
      {"row groups cut inside batches",
       generated(2500, 1024, [](int64_t i) { return i % 3 ? Cell(std::to_string(i)) : Cell(); }),
       [] {
         // The cuts at rows 1000 and 2000 fall inside the first and second batch of 1024, so one
         // batch has to feed two row groups.
         WriterProperties p;
         p.max_row_group_length = 1000;
         return p;
       }()},
  };
  // Every case under every codec: a compressed page body covers its levels
  // and values, and the footer names the codec of each chunk.
  const std::vector<std::pair<CompressionCodec, const char*>> codecs = {
      {CompressionCodec::Uncompressed, "UNCOMPRESSED"}, {CompressionCodec::Snappy, "SNAPPY"}, {CompressionCodec::Zstd, "ZSTD"}};
  for (const auto& [codec, codec_name] : codecs) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const std::string name = std::string(c.name) + " (" + codec_name + ")";
      // The codec is part of the name, so each run has its own file and cannot read what an
      // earlier codec left.
      const auto path = file("case" + std::to_string(i) + codec_name);
      // A copy, because the case is const and is used again with the next codec.
      WriterProperties properties = c.properties;
      properties.compression = codec;
      // The schema is taken from the first batch, so a case needs at least one.
      auto written = write_file(path, c.batches, c.batches.front()->schema(), properties);
      ASSERT_TRUE(written) << name << ": " << written.error().display();
      // Without ORDER BY the comparison relies on DuckDB keeping the file's row order, so a row in
      // the wrong place fails just as a wrong cell does.
      EXPECT_EQ(duck_.query("SELECT * FROM " + scan(path)), rows_of(c.batches)) << name;
      // DISTINCT leaves a single row only if every chunk of the file names the same codec.
      EXPECT_EQ(duck_.query("SELECT DISTINCT compression FROM " + metadata(path)), (Rows{{codec_name}})) << name;
    }
  }
}

TEST_F(ParquetWriterTest, NoRowsKeepsTheSchema) {
  // A batch of two empty columns serves only to get a two-column schema, which the case without
  // batches needs as well.
  const auto schema = make_batch({{}, {}}, 0)->schema();
  const std::vector<std::pair<const char*, std::vector<RecordBatchPtr>>> cases = {
      {"one empty batch", {make_batch({{}, {}}, 0)}},
      {"no batch", {}},
  };
  for (const auto& [name, batches] : cases) {
    const auto path = file(name);
    ASSERT_TRUE(write_file(path, batches, schema)) << name;
    // The oracle returns cells as text, so the count is compared with "0". That the file can be
    // scanned at all shows its footer is complete without a row group's data.
    EXPECT_EQ(duck_.scalar("SELECT count(*) FROM " + scan(path)), Cell("0")) << name;
    EXPECT_EQ(duck_.query("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + scan(path) + ")"),
              (Rows{{"0", "VARCHAR"}, {"1", "VARCHAR"}}))
        << name;
  }
}

TEST_F(ParquetWriterTest, FooterDescribesSchemaGroupsEncodingsAndStatistics) {
  const auto path = file("footer");
  WriterProperties p;
  p.max_row_group_length = 1000;
  p.dictionary_page_size_limit = 64;  // fills after a few distinct values
  // Row 5 is null, so only the first group counts one. The values run from k0 to k39 and compare
  // as bytes, not as numbers: "k39" sorts before "k9", which makes k9 the maximum of each group.
  auto batches = generated(2500, 1024, [](int64_t i) { return i == 5 ? Cell() : Cell("k" + std::to_string(i % 40)); });
  ASSERT_TRUE(write_file(path, batches, batches.front()->schema(), p));

  // parquet_schema also lists the root element, which the filter on the column's name leaves out.
  EXPECT_EQ(duck_.query("SELECT name, type, repetition_type, converted_type, logical_type FROM parquet_schema(" +
                        DuckDbOracle::literal(path.string()) + ") WHERE name = '0'"),
            (Rows{{"0", "BYTE_ARRAY", "OPTIONAL", "UTF8", "StringType()"}}));
  // Row groups of at most 1,000 rows; each falls back from dictionary to
  // delta-encoded lengths once its small dictionary is full.
  EXPECT_EQ(duck_.query("SELECT row_group_num_rows, encodings, stats_null_count, stats_min_value, stats_max_value "
                        "FROM " + metadata(path) + " ORDER BY row_group_id"),
            (Rows{{"1000", "PLAIN, RLE, RLE_DICTIONARY, DELTA_LENGTH_BYTE_ARRAY", "1", "k0", "k9"},
                  {"1000", "PLAIN, RLE, RLE_DICTIONARY, DELTA_LENGTH_BYTE_ARRAY", "0", "k0", "k9"},
                  {"500", "PLAIN, RLE, RLE_DICTIONARY, DELTA_LENGTH_BYTE_ARRAY", "0", "k0", "k9"}}));
  // Keys come back as blobs, hence the decode. The query has no filter, so a second metadata entry
  // would fail the test too.
  EXPECT_EQ(duck_.query("SELECT decode(key) FROM parquet_kv_metadata(" + DuckDbOracle::literal(path.string()) + ")"),
            (Rows{{"ARROW:schema"}}));
}

// The flatbuffer format read from its description, apart from the writer's
// code: a table starts with the signed distance back to its vtable, whose
// 16-bit entries give each field's place in the table (0: absent); offsets
// to tables, vectors and strings are unsigned and relative to themselves.
class FlatbufferReader {
 public:
  explicit FlatbufferReader(std::string bytes) : b_(std::move(bytes)) {}
  template <class T>
  T at(size_t pos) const {
    // Offsets are read out of the data itself, so a wrong one must end the test with an exception
    // and not read past the string.
    if (pos + sizeof(T) > b_.size()) throw std::out_of_range("read past the flatbuffer");
    T v;
    // Copied because a position in the string need not be aligned for T.
    std::memcpy(&v, b_.data() + pos, sizeof v);
    return v;
  }
  // The first four bytes of the buffer hold the offset of the root table.
  size_t root() const { return follow(0); }
  size_t follow(size_t pos) const { return pos + at<uint32_t>(pos); }
  // The place of field `id` of the table at `table`, or 0.
  size_t field(size_t table, uint16_t id) const {
    // The distance is signed, as a vtable may lie on either side of its table. A negative one
    // becomes a huge unsigned number, and the subtraction wraps round to the right place after the
    // table.
    const size_t vtable = table - at<int32_t>(table);
    // The vtable starts with its own size in bytes and the table's size, two bytes each, so the
    // slot of field id is at 4 + 2 * id. A vtable of 8 bytes has slots for ids 0 and 1; id 2 would
    // start at 8 and counts as absent.
    if (4u + 2u * id >= at<uint16_t>(vtable)) return 0;
    const uint16_t offset = at<uint16_t>(vtable + 4 + 2 * id);
    return offset ? table + offset : 0;
  }
  std::string string(size_t pos) const {
    // A string is a 32-bit byte count followed by its bytes; pos is the place of the offset to it,
    // as field() returns it.
    const size_t s = follow(pos);
    return b_.substr(s + 4, at<uint32_t>(s));
  }

 private:
  std::string b_;
};

// Two digits make one byte, so "4142" gives "AB". A single digit left at the end is ignored, and
// stoi throws on a pair that does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The footer's "ARROW:schema" (base64 decoded by DuckDB) is an encapsulated
// IPC Schema message that names each column with its type and nullability.
TEST_F(ParquetWriterTest, TheArrowSchemaIsInTheFootersMetadata) {
  const auto path = file("arrow-schema");
  // The three fields differ in what the message must carry: a plain name, a non-ASCII name on a
  // required column, and an empty name, which must still be written as a string.
  const auto schema = std::make_shared<const Schema>(std::vector<Field>{
      {"0", utf8(), true}, {"naïve name", utf8(), false}, {"", utf8(), true}});
  ASSERT_TRUE(write_file(path, {}, schema));
  const auto hex = duck_.scalar("SELECT hex(from_base64(decode(value))) FROM parquet_kv_metadata(" +
                                DuckDbOracle::literal(path.string()) + ") WHERE decode(key) = 'ARROW:schema'");
  ASSERT_TRUE(hex);
  const std::string message = unhex(*hex);
  ASSERT_GE(message.size(), 8u);
  // The eight bytes before the flatbuffer are two plain integers; the reader is used here just for
  // its checked at().
  FlatbufferReader prefix(message.substr(0, 8));
  EXPECT_EQ(prefix.at<uint32_t>(0), 0xFFFFFFFFu);  // continuation marker
  const uint32_t length = prefix.at<uint32_t>(4);
  // The length includes padding to a multiple of 8, and a Schema message has no body, so prefix
  // and length together must account for the entire value.
  EXPECT_EQ(length % 8, 0u);
  ASSERT_EQ(message.size(), 8u + length);

  // Arrow's Message.fbs and Schema.fbs: Message {version, header_type,
  // header, bodyLength}; Schema {endianness, fields}; Field {name, nullable,
  // type_type, type, dictionary, children}; Utf8 is type 5.
  const FlatbufferReader fb(message.substr(8));
  // The prefix is cut off because flatbuffer positions count from the buffer's own start: root()
  // has to find its offset at 0.
  const size_t msg = fb.root();
  EXPECT_EQ(fb.at<int16_t>(fb.field(msg, 0)), 4);  // V5
  EXPECT_EQ(fb.at<uint8_t>(fb.field(msg, 1)), 1);  // Schema
  ASSERT_NE(fb.field(msg, 2), 0u);
  const size_t header = fb.follow(fb.field(msg, 2));
  // Flatbuffer writers may leave out a field that has its default value. An absent endianness
  // therefore means 0, the same as a stored 0.
  const size_t endianness = fb.field(header, 0);
  EXPECT_EQ(endianness ? fb.at<int16_t>(endianness) : 0, 0);  // Little
  // A vector starts with its 32-bit element count.
  const size_t fields = fb.follow(fb.field(header, 1));
  std::vector<std::tuple<std::string, int, bool, uint32_t>> seen;
  for (uint32_t i = 0; i < fb.at<uint32_t>(fields); ++i) {
    // The elements are offsets of four bytes, each relative to its own place: element i is at
    // fields + 4 + 4 * i and has to be followed from there.
    const size_t f = fb.follow(fields + 4 + 4 * i);
    // An absent nullable means false, the default, so the test below takes 0 as "not nullable" and
    // reads the byte only when there is one.
    const size_t nullable = fb.field(f, 1);
    ASSERT_NE(fb.field(f, 3), 0u) << "no type table";
    ASSERT_NE(fb.field(f, 5), 0u) << "no children vector";
    // The last member is the count of the children vector, which must exist but be empty for a
    // text column.
    seen.emplace_back(fb.string(fb.field(f, 0)), fb.at<uint8_t>(fb.field(f, 2)), nullable && fb.at<uint8_t>(nullable),
                      fb.at<uint32_t>(fb.follow(fb.field(f, 5))));
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int, bool, uint32_t>>{
                      {"0", 5, true, 0}, {"naïve name", 5, false, 0}, {"", 5, true, 0}}));
}

// Pages of the first column, chunk by chunk, as the file holds them.
std::vector<testing::PageInfo> first_column_pages(DuckDbOracle& duck, const std::filesystem::path& path) {
  std::vector<testing::PageInfo> pages;
  // A dictionary page comes before the data pages, so the chunk starts at its offset if there is
  // one. The total size counts page headers as well as bodies, which is just the range walk_pages
  // steps through.
  for (const auto& chunk : duck.query("SELECT coalesce(dictionary_page_offset, data_page_offset), "
                                      "total_compressed_size FROM parquet_metadata(" +
                                      DuckDbOracle::literal(path.string()) + ") WHERE column_id = 0 "
                                      "ORDER BY row_group_id")) {
    auto more = testing::walk_pages(path.string(), std::stoll(*chunk[0]), std::stoll(*chunk[1]));
    pages.insert(pages.end(), more.begin(), more.end());
  }
  return pages;
}

TEST_F(ParquetWriterTest, PagesStayWithinTheirLimitsAndFallBackOnce) {
  // The first constant is a page type, the other two are encodings; the numbers are those of the
  // page headers.
  constexpr int kDictionaryPage = 2, kDeltaLength = 6, kRleDictionary = 8;
  // Twice the 1 MiB default, so the value fits neither the dictionary nor an ordinary page.
  const std::string huge(2 * 1024 * 1024, 'h');
  struct Case {
    const char* name;
    std::vector<RecordBatchPtr> batches;
    WriterProperties properties;
    int oversized_pages;  // pages allowed past the limit: each holds one value
  };
  const std::vector<Case> cases = {
      {"default limits",
       generated(150000, 1024, [](int64_t i) { return i % 11 ? Cell("value-" + std::to_string(i) + "-padding") : Cell(); }),
       {}, 0},
      {"small limits", generated(3000, 1024, [](int64_t i) { return Cell("v" + std::to_string(i % 300)); }),
       small_pages(), 0},
      {"one value past both limits", {make_batch({{"a", "b", huge, "c", std::nullopt}}, 5)}, {}, 1},
  };
  // The files are written without a codec set, since the walker reads body sizes as uncompressed
  // sizes and compares them with the limits.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto path = file("pages" + std::to_string(i));
    ASSERT_TRUE(write_file(path, c.batches, c.batches.front()->schema(), c.properties)) << c.name;
    const auto pages = first_column_pages(duck_, path);
    ASSERT_FALSE(pages.empty()) << c.name;

    int64_t values = 0;
    int oversized = 0;
    bool fallback_seen = false;
    for (size_t p = 0; p < pages.size(); ++p) {
      const auto& page = pages[p];
      // Dictionary and data pages have separate limits, so the page's type picks the one that
      // applies.
      const size_t limit = page.type == kDictionaryPage ? c.properties.dictionary_page_size_limit
                                                        : c.properties.data_page_size;
      if (static_cast<size_t>(page.body_size) > limit) {
        ++oversized;
        // A page may pass its limit only when a single value is too large for it. In the third
        // case the huge text must stand alone, apart from the short texts around it.
        EXPECT_EQ(page.num_values, 1) << c.name << ", page " << p;
      }
      if (page.type == kDictionaryPage) {
        // The index runs over the pages of the whole file, so this holds only while each case fits
        // in one row group. Cases that cut groups would have further dictionary pages.
        EXPECT_EQ(p, 0u) << c.name << ": the dictionary page comes first";
        continue;
      }
      EXPECT_LE(page.num_values, c.properties.max_rows_per_page) << c.name << ", page " << p;
      // A data page's count includes its nulls, which is why the sum can be compared with the
      // number of rows. Dictionary pages are skipped above, as their entries are not rows.
      values += page.num_values;
      if (page.encoding == kDeltaLength) fallback_seen = true;
      if (page.encoding == kRleDictionary) {
        // Fallback goes one way: after the first page with delta-packed lengths, no later page may
        // refer to the dictionary.
        EXPECT_FALSE(fallback_seen) << c.name << ": dictionary after fallback";
      }
    }
    EXPECT_EQ(oversized, c.oversized_pages) << c.name;
    EXPECT_TRUE(fallback_seen) << c.name << ": the dictionary never filled";
    EXPECT_EQ(pages.front().type, kDictionaryPage) << c.name;
    // At least three pages: the dictionary, a page that uses it and one after the fallback.
    EXPECT_GT(pages.size(), 2u) << c.name;
    EXPECT_EQ(values, static_cast<int64_t>(rows_of(c.batches).size())) << c.name;
  }
}

TEST_F(ParquetWriterTest, RowGroupsCutByBytesAndDictionariesGivenUpForDistinctValues) {
  // Every thirteenth row is null, so the judgement on distinct values also has nulls to deal with.
  const auto distinct = [](int64_t i) { return i % 13 ? Cell("distinct-" + std::to_string(i)) : Cell(); };
  const auto repeated = [](int64_t i) { return Cell("r" + std::to_string(i % 50)); };
  struct Case {
    const char* name;
    std::vector<RecordBatchPtr> batches;
    WriterProperties properties;
    Rows groups;  // rows and encodings of each row group
  };
  WriterProperties by_bytes;
  // The limit is looked at between batches: three batches of 512 make the 1536 rows of the first
  // group, and the remaining 512 + 512 + 440 make the 1464 of the second.
  by_bytes.max_row_group_bytes = 20000;  // past it after the third batch
  WriterProperties gives_up;
  gives_up.dictionary_gives_up_when_distinct = true;
  // The column is judged after this many values. The variants below copy these settings and change
  // one, so that something else happens before the probe is reached.
  gives_up.dictionary_probe_values = 1000;
  gives_up.max_row_group_length = 3000;
  WriterProperties pages_first = gives_up;  // dictionary pages are out before the probe
  // Pages already written refer to the dictionary, so it can no longer be dropped from the group.
  // The group keeps it and falls back later, which shows as all four encodings.
  pages_first.data_page_size = 256;
  WriterProperties fills_first = gives_up;  // the dictionary is full after about 120 values
  // A text such as "distinct-100" takes 12 bytes and 4 for its length, and 2000 / 16 = 125, far
  // below the 1000 values of the probe.
  fills_first.dictionary_page_size_limit = 2000;
  WriterProperties short_groups = gives_up;  // groups end before the probe does
  // The first group ends with its dictionary in place, since 600 values are judged only at its
  // end; the verdict takes effect from the second group on.
  short_groups.max_row_group_length = 600;
  WriterProperties shorter_groups = gives_up;  // too few values to judge
  shorter_groups.max_row_group_length = 200;
  // Each value comes twice in a row, so half of the values are repeats. That overflows a small
  // dictionary but does not count as distinct.
  const auto twice = [](int64_t i) { return Cell("twice-" + std::to_string(i / 2)); };
  // The encodings tell the paths apart: PLAIN is the dictionary page and RLE_DICTIONARY the pages
  // using it, so a group that gave up its dictionary lists neither. DELTA_LENGTH_BYTE_ARRAY
  // appears once pages are written past the dictionary.
  const std::vector<Case> cases = {
      {"cut by bytes after the batch that fills the group", generated(3000, 512, distinct), by_bytes,
       {{"1536", "PLAIN, RLE, RLE_DICTIONARY"}, {"1464", "PLAIN, RLE, RLE_DICTIONARY"}}},
      {"distinct values: past the dictionary from the start of each group", generated(5000, 1024, distinct), gives_up,
       {{"3000", "RLE, DELTA_LENGTH_BYTE_ARRAY"}, {"2000", "RLE, DELTA_LENGTH_BYTE_ARRAY"}}},
      {"a column found distinct stays past the dictionary in later groups",
       generated(5000, 1000, [&](int64_t i) { return i < 3000 ? distinct(i) : repeated(i); }), gives_up,
       {{"3000", "RLE, DELTA_LENGTH_BYTE_ARRAY"}, {"2000", "RLE, DELTA_LENGTH_BYTE_ARRAY"}}},
      {"repeated values keep their dictionary", generated(4000, 1024, repeated), gives_up,
       {{"3000", "PLAIN, RLE, RLE_DICTIONARY"}, {"1000", "PLAIN, RLE, RLE_DICTIONARY"}}},
      {"dictionary pages written before the probe: the usual fallback", generated(3000, 1024, distinct), pages_first,
       {{"3000", "PLAIN, RLE, RLE_DICTIONARY, DELTA_LENGTH_BYTE_ARRAY"}}},
      {"distinct values filling the dictionary before the probe: no dictionary, as the probe would have it",
       generated(5000, 1024, distinct), fills_first, {{"3000", "RLE, DELTA_LENGTH_BYTE_ARRAY"}, {"2000", "RLE, DELTA_LENGTH_BYTE_ARRAY"}}},
      {"distinct values in groups shorter than the probe: judged at the first group's end",
       generated(1800, 300, distinct), short_groups,
       {{"600", "PLAIN, RLE, RLE_DICTIONARY"}, {"600", "RLE, DELTA_LENGTH_BYTE_ARRAY"},
        {"600", "RLE, DELTA_LENGTH_BYTE_ARRAY"}}},
      {"repeated values in short groups keep their dictionary", generated(1200, 300, repeated), short_groups,
       {{"600", "PLAIN, RLE, RLE_DICTIONARY"}, {"600", "PLAIN, RLE, RLE_DICTIONARY"}}},
      {"groups too short to judge keep their dictionary", generated(400, 200, distinct), shorter_groups,
       {{"200", "PLAIN, RLE, RLE_DICTIONARY"}, {"200", "PLAIN, RLE, RLE_DICTIONARY"}}},
      {"repeated values filling the dictionary: the usual fallback", generated(4000, 1024, twice), fills_first,
       {{"3000", "PLAIN, RLE, RLE_DICTIONARY, DELTA_LENGTH_BYTE_ARRAY"},
        {"1000", "PLAIN, RLE, RLE_DICTIONARY, DELTA_LENGTH_BYTE_ARRAY"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto path = file("cut" + std::to_string(i));
    ASSERT_TRUE(write_file(path, c.batches, c.batches.front()->schema(), c.properties)) << c.name;
    // Where the groups are cut and how they are encoded must not change the data, so the rows are
    // compared as well as the footer.
    EXPECT_EQ(duck_.query("SELECT * FROM " + scan(path)), rows_of(c.batches)) << c.name;
    EXPECT_EQ(duck_.query("SELECT row_group_num_rows, encodings FROM " + metadata(path) + " ORDER BY row_group_id"),
              c.groups)
        << c.name;
  }
}

// A huge uncompressed value goes to the file from its batch, uncopied: its
// row group is written before write_batch returns, so the batch's bytes may
// change or go at once (they are overwritten here before the next batch).
TEST_F(ParquetWriterTest, AHugeValueIsWrittenBeforeItsBatchGoes) {
  const auto path = file("viewed");
  WriterProperties p;
  p.viewed_value_size = 1 << 20;
  auto first = make_batch({{"a", std::string(3 << 20, 'h'), std::nullopt}, {"b", "c", "d"}}, 3);
  // The text is exactly as long as viewed_value_size, so the limit itself is tried too.
  auto second = make_batch({{"e", std::string(1 << 20, 'i')}, {"f", "g"}}, 2);
  // Taken before the writing starts, because the loop below overwrites the texts in place. rows_of
  // copies them, so these rows are not affected.
  const Rows expected = rows_of({first, second});
  {
    auto sink = FileSink::create(path);
    ASSERT_TRUE(sink);
    auto writer = FileWriter::open(std::move(*sink), first->schema(), p);
    ASSERT_TRUE(writer);
    // Pointers to the shared pointers, so that reset() below drops the test's own reference and
    // not that of a copy.
    for (auto* batch : {&first, &second}) {
      ASSERT_TRUE((*writer)->write_batch(**batch));
      const auto bytes = static_cast<const StringArray&>(*(*batch)->column(0)).value_data();
      // This covers the bytes of the whole first column, short texts included. If the writer still
      // needed any of them after write_batch, the file would show "z" in their place.
      std::fill(const_cast<char*>(bytes.data()), const_cast<char*>(bytes.data()) + bytes.size(), 'z');
      batch->reset();
    }
    ASSERT_TRUE((*writer)->close());
  }
  EXPECT_EQ(duck_.query("SELECT * FROM " + scan(path)), expected);
  // The first group ends after 3 rows, far from any row limit: the huge value alone forces it out
  // with its batch.
  EXPECT_EQ(duck_.query("SELECT row_group_num_rows FROM " + metadata(path) + " WHERE column_id = 0 ORDER BY row_group_id"),
            (Rows{{"3"}, {"2"}}));
}

TEST_F(ParquetWriterTest, StatisticsLeaveOutHugeValuesAndAllNullColumns) {
  const auto path = file("stats");
  auto batch = make_batch({{"b", std::string(5000, 'z'), "a"}, {std::nullopt, std::nullopt, std::nullopt}}, 3);
  ASSERT_TRUE(write_file(path, {batch}, batch->schema()));
  // In the first column only the maximum is huge, yet the minimum "a" is left out with it. The
  // null counts are kept in both columns.
  EXPECT_EQ(duck_.query("SELECT stats_null_count, stats_min_value, stats_max_value FROM " + metadata(path) +
                        " ORDER BY column_id"),
            (Rows{{"0", std::nullopt, std::nullopt}, {"3", std::nullopt, std::nullopt}}));

  // A huge extreme is kept only as a prefix, which still orders the later
  // values of the chunk as the whole value would.
  const std::string huge(5000, 'm');
  struct Case {
    const char* name;
    // Separate batches make the later values meet an extreme kept from an earlier write_batch.
    std::vector<Column> batches;  // one column each
    Cell min, max;
  };
  // In the second case "m" is a prefix of the huge text and so sorts before it. In the third the
  // huge text starts with "mm", which is above "ma", so it stays the maximum and both statistics
  // are left out although "a" is short.
  const std::vector<Case> cases = {
      {"both huge extremes replaced later", {{huge}, {"a", "z"}}, "a", "z"},
      {"later values sharing the prefix's start", {{"ma" + huge}, {"m", "n"}}, "m", "n"},
      {"a huge maximum stays", {{"b", "m" + huge}, {"a", "ma"}}, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::vector<RecordBatchPtr> batches;
    for (const auto& column : c.batches) batches.push_back(make_batch({column}, static_cast<int64_t>(column.size())));
    const auto p = file("stats" + std::to_string(i));
    ASSERT_TRUE(write_file(p, batches, batches.front()->schema())) << c.name;
    EXPECT_EQ(duck_.query("SELECT stats_min_value, stats_max_value FROM " + metadata(p)), (Rows{{c.min, c.max}}))
        << c.name;
  }
}

// Extremes in Parquet's unsigned byte order, for dictionary-coded and plain
// pages alike: bytes past 0x7F sort last, a prefix before its longer texts,
// and long texts that differ only past their first bytes.
TEST_F(ParquetWriterTest, StatisticsOrderTextsAsUnsignedBytes) {
  // 40 equal bytes put the first difference well behind the start of the text.
  const std::string shared(40, 'p');
  struct Case {
    const char* name;
    Column values;
    Cell min, max;
  };
  // "é" starts with byte 0xC3, which a signed compare would put before "a". Digits compare from
  // the left and not by value: "12346" is above "1234567" at its fifth byte, and "9999999" is
  // above "100000000" at its first.
  const std::vector<Case> cases = {
      {"multi-byte after ASCII", {"é", "z", "a", std::nullopt, "\x7f"}, "a", "é"},
      {"prefixes", {"abcd", "abc", "abcde", "ab"}, "ab", "abcde"},
      {"long texts sharing their start", {shared + "m", shared + "z", shared + "a", shared}, shared, shared + "z"},
      {"very long texts", {shared + shared + "b", shared + shared + "a", shared + shared + "c"}, shared + shared + "a",
       shared + shared + "c"},
      // Texts that differ only in their last bytes, at each length a word
      // compare takes differently.
      {"counters of 4 to 7 digits", {"12345", "12346", "1234", "123456", "1234567"}, "1234", "12346"},
      {"counters of 8 digits and more", {"10000001", "10000009", "10000000", "9999999", "100000000"}, "10000000",
       "9999999"},
      {"differing in an overlapping last word", {"abcdefghij1", "abcdefghij3", "abcdefghij2"}, "abcdefghij1",
       "abcdefghij3"},
      {"short", {"b", "ab", "a", "ü"}, "a", "ü"},
  };
  WriterProperties plain;
  plain.dictionary_enabled = false;
  // The same cases run with and without a dictionary and must give the same extremes either way.
  // The mode goes into the file name to keep the two sets apart.
  for (const auto& [mode, properties] : {std::pair{"dictionary", WriterProperties{}}, std::pair{"plain", plain}}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto batch = make_batch({c.values}, static_cast<int64_t>(c.values.size()));
      const auto path = file(std::string("order-") + mode + std::to_string(i));
      ASSERT_TRUE(write_file(path, {batch}, batch->schema(), properties)) << c.name;
      EXPECT_EQ(duck_.query("SELECT stats_min_value, stats_max_value FROM " + metadata(path)), (Rows{{c.min, c.max}}))
          << c.name << " (" << mode << ")";
      // The rows are read back too, so that right statistics over wrong data do not pass.
      EXPECT_EQ(duck_.query("SELECT * FROM " + scan(path)), rows_of({batch})) << c.name << " (" << mode << ")";
    }
  }
}

// The extremes of a page come from batches the caller has already dropped
// (and whose memory the next batches reuse) when the page is closed.
TEST_F(ParquetWriterTest, StatisticsOutliveTheBatchesTheyCameFrom) {
  const auto path = file("stats-dropped");
  // Both extremes are in the first batch and the later texts lie between them, from "n" to "r".
  // The footer is right only if the writer keeps the first batch's extremes beyond that batch.
  const std::vector<Column> columns = {{"m-first-batch", "a-first-batch", "z-first-batch"},
                                       {"n-later-batch", "o-later-batch", "p-later-batch"},
                                       {"q-later-batch", std::nullopt, "r-later-batch"}};
  auto schema = make_batch({columns[0]}, 3)->schema();
  auto sink = FileSink::create(path);
  ASSERT_TRUE(sink);
  auto writer = FileWriter::open(std::move(*sink), schema);
  ASSERT_TRUE(writer);
  // The batch is a temporary and is destroyed at the end of each statement, before the next one is
  // built.
  for (const auto& column : columns) ASSERT_TRUE((*writer)->write_batch(*make_batch({column}, 3)));
  ASSERT_TRUE((*writer)->close());
  EXPECT_EQ(duck_.query("SELECT stats_null_count, stats_min_value, stats_max_value FROM " + metadata(path)),
            (Rows{{"1", "a-first-batch", "z-first-batch"}}));
}

TEST_F(ParquetWriterTest, NonNullableFieldsAreRequiredColumns) {
  const auto path = file("required");
  // The empty text must come back as a value: in a required column it must not turn into a null.
  auto batch = make_batch({{"a", "b", ""}}, 3, /*nullable=*/false);
  ASSERT_TRUE(write_file(path, {batch}, batch->schema()));
  EXPECT_EQ(duck_.query("SELECT * FROM " + scan(path)), rows_of({batch}));
  EXPECT_EQ(duck_.scalar("SELECT repetition_type FROM parquet_schema(" + DuckDbOracle::literal(path.string()) +
                         ") WHERE name = '0'"),
            Cell("REQUIRED"));
}

TEST_F(ParquetWriterTest, ReplacesALongerExistingFile) {
  const auto path = file("existing");
  { std::ofstream(path) << std::string(1 << 20, 'x'); }
  auto batch = make_batch({{"only"}}, 1);
  ASSERT_TRUE(write_file(path, {batch}, batch->schema()));
  // The old file had 1 MiB. Readers look for the Parquet footer at the end of the file, so bytes
  // left over from it would make the new file unreadable.
  EXPECT_LT(std::filesystem::file_size(path), 1000u);
  EXPECT_EQ(duck_.query("SELECT * FROM " + scan(path)), (Rows{{"only"}}));
}

// Small writes wait in the sink and go out together, at the close or with
// the first write that does not fit beside them; the bytes and the position
// are those of the writes in order, and a failed write of the waiting bytes
// is the close's failure.
TEST_F(ParquetWriterTest, TheSinkGathersSmallWrites) {
  const auto path = file("gathered");
  auto sink = FileSink::create(path);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write("PAR1"));
  const std::string_view parts[] = {"ab", "", "cde"};
  ASSERT_TRUE(sink->write(std::span<const std::string_view>(parts)));
  // 4 + 2 + 0 + 3 bytes. The position counts bytes accepted, not bytes on disk, as the file size
  // of 0 below shows.
  EXPECT_EQ(sink->position(), 9);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  const std::string large(100 * 1024, 'x');
  // Too large to wait beside the 9 bytes, so it takes them along: the file then has 9 + 102400
  // bytes.
  ASSERT_TRUE(sink->write(large));
  EXPECT_EQ(std::filesystem::file_size(path), 9u + large.size());
  ASSERT_TRUE(sink->write("tail"));
  // "tail" moves the position by four more bytes while it waits for the close.
  EXPECT_EQ(sink->position(), static_cast<int64_t>(13 + large.size()));
  ASSERT_TRUE(sink->close());
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "PAR1abcde" + large + "tail");

  // A file size limit makes the waiting bytes' write fail (EFBIG).
  auto limited = FileSink::create(file("limited"));
  ASSERT_TRUE(limited);
  // The write itself succeeds, as the 18 bytes only wait in the sink; the failure can show up no
  // earlier than the close.
  ASSERT_TRUE(limited->write("more than one byte"));
  auto closed = [&] {
    // The limit lasts only for the close. It ends with the lambda, before the checks below, so
    // that it does not hinder files written by the test run itself.
    testing::FileSizeLimit limit(1);
    EXPECT_TRUE(limit.ok());
    return limited->close();
  }();
  ASSERT_FALSE(closed);
  // The message must name both the failed operation and the system's reason.
  EXPECT_NE(closed.error().display().find("Unable to write file"), std::string::npos) << closed.error().display();
  EXPECT_NE(closed.error().display().find("File too large"), std::string::npos) << closed.error().display();
}

TEST_F(ParquetWriterTest, Refusals) {
  auto batch = make_batch({{"a"}, {"b"}}, 1);
  auto one_column = make_batch({{"a"}}, 1);
  auto required = make_batch({{"a"}}, 1, /*nullable=*/false);
  // This batch's own schema allows the null. Paired with the schema of `required` below, it shows
  // that the writer goes by the schema it was opened with.
  auto with_null = make_batch({{std::nullopt}}, 1);

  // The sink opens its file at once, so a missing directory is reported by create() and not by the
  // first write.
  auto missing_dir = FileSink::create(dir_.path() / "no-such-dir" / "f");
  ASSERT_FALSE(missing_dir);
  EXPECT_NE(missing_dir.error().display().find("Unable to open file"), std::string::npos);
  EXPECT_NE(missing_dir.error().display().find("No such file or directory"), std::string::npos);

  const std::vector<std::tuple<const char*, SchemaPtr, RecordBatchPtr, const char*>> cases = {
      {"column count differs", batch->schema(), one_column, "batch has 1 columns"},
      {"null in a required column", required->schema(), with_null, "null value in non-nullable column 0"},
  };
  for (const auto& [name, schema, input, message] : cases) {
    auto sink = FileSink::create(file(name));
    ASSERT_TRUE(sink);
    auto writer = FileWriter::open(std::move(*sink), schema);
    ASSERT_TRUE(writer);
    // Opening succeeds in both cases; the batch is what gets refused. The writer is then dropped
    // without a close, as no finished file is expected.
    auto r = (*writer)->write_batch(*input);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().display().find(message), std::string::npos) << name << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace veltrane::arrow::parquet
