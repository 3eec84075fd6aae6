// The tab-separated chunk format's reading rules and its batcher, from fixed
// output texts: which types read from it and how, its escapes, and the
// batches a document gives however it is split; the malformed ones fail.
// (tests/database/chdb_select_texts_test.cpp holds it to the JSON road on
// the real engine.)
#include <gtest/gtest.h>

#include "arrow_json_writer.hpp"
#include "batch_cells.hpp"
#include "chdb_lib/tsv_output.hpp"
#include "core/utf8.hpp"
#include "database/chdb_tsv_batches.hpp"

namespace veltrane::database {
namespace {

using chdb_lib::TsvCell;
using Cell = std::optional<std::string>;

// Escaped types have their field unescaped, while Raw ones keep the engine's own text, such as
// ['x\\'] for an array. A wrapper takes the rule of the type inside it, so Nullable(Dynamic) is
// refused like Dynamic, and "Stringy" shows that a known name as a prefix is not enough.
TEST(ChdbTsvOutput, TypesReadByTheirRuleOrNotAtAll) {
  const struct {
    const char* type;
    std::optional<TsvCell> cell;
  } cases[] = {
      {"String", TsvCell::Escaped},
      {"Nullable(String)", TsvCell::Escaped},
      {"LowCardinality(Nullable(String))", TsvCell::Escaped},
      {"FixedString(4)", TsvCell::Escaped},
      {"Enum8('a' = 1)", TsvCell::Escaped},
      {"DateTime64(3, 'UTC')", TsvCell::Escaped},
      {"Decimal(18, 3)", TsvCell::Escaped},
      {"UInt256", TsvCell::Escaped},
      {"IntervalDay", TsvCell::Escaped},
      {"JSON", TsvCell::Escaped},
      {"Nullable(Nothing)", TsvCell::Escaped},
      {"Array(Nullable(String))", TsvCell::Raw},
      {"Tuple(String, UInt8)", TsvCell::Raw},
      {"Map(String, String)", TsvCell::Raw},
      {"Point", TsvCell::Raw},
      {"MultiPolygon", TsvCell::Raw},
      {"Variant(Array(String), String)", std::nullopt},
      {"Dynamic", std::nullopt},
      {"AggregateFunction(sum, UInt64)", std::nullopt},
      {"Nullable(Dynamic)", std::nullopt},
      {"Stringy", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chdb_lib::tsv_cell_of(c.type), c.cell) << c.type;
  // The header's type line is escaped like a cell: the quotes in DateTime(\'UTC\') must be
  // unescaped before the type is looked up.
  EXPECT_TRUE(chdb_lib::tsv_header_readable("a\tb\nString\tDateTime(\\'UTC\\')\n"));
  EXPECT_FALSE(chdb_lib::tsv_header_readable("a\tb\nString\tDynamic\n"));
  // "a\n" is 2 bytes and "String\n" is 7, so the header ends at 9 and the row "1\n" is not
  // counted. Without the second line's end there is no size yet.
  EXPECT_EQ(chdb_lib::tsv_header_size("a\nString\n1\n"), std::optional<size_t>(9));
  EXPECT_EQ(chdb_lib::tsv_header_size("a\nStri"), std::nullopt);
  EXPECT_TRUE(chdb_lib::names_tsv_setting("SET format_tsv_null_representation = 'x'"));
  EXPECT_TRUE(chdb_lib::names_tsv_setting("SELECT 1 SETTINGS OUTPUT_FORMAT_TSV_CRLF_END_OF_LINE = 1"));
  // The match is the substring "tsv_" in either case, wherever it stands. "FORMAT TSV" lacks the
  // underscore, and in "_tsv ts_v t_sv" the four characters never follow each other.
  EXPECT_TRUE(chdb_lib::names_tsv_setting("tsv_"));
  EXPECT_FALSE(chdb_lib::names_tsv_setting("INSERT INTO t FORMAT TSV"));
  EXPECT_FALSE(chdb_lib::names_tsv_setting("_tsv ts_v t_sv"));
}

// The C++ literals double each backslash. In \012 the escape is \0 alone, so the text is a NUL
// byte and then "12", not an octal newline. A lone backslash at the end and the unknown letters x
// and v refuse the whole field.
TEST(ChdbTsvOutput, EscapesAreTheEnginesOnly) {
  const struct {
    const char* field;
    std::optional<std::string> text;
  } cases[] = {
      {"plain", "plain"},
      {"a\\tb\\nc\\rd\\be\\ff\\\\g\\'h", "a\tb\nc\rd\be\ff\\g'h"},
      {"\\012", std::string("\0" "12", 3)},
      {"", ""},
      {"end\\", std::nullopt},
      {"\\x41", std::nullopt},
      {"\\v", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool read = chdb_lib::tsv_unescape(c.field, out);
    EXPECT_EQ(read ? std::optional<std::string>(out) : std::nullopt, c.text) << c.field;
  }
}

// A run is as long as the bytes stay invalid: both surrogate halves, six bytes, give one mark. In
// C2 C2 80 the first C2 is replaced and the next two bytes are a valid character. Literals such as
// "\xE2\x82" "A" are split because A would otherwise be read as a hex digit.
TEST(ChdbTsvOutput, EveryRunOfBytesNotUtf8IsOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain é", "plain é"},
      {"\xE2\x82", r},
      {"\xE2\x82" "A", r + "A"},
      {"\x80\x80\x80", r},
      {"\xC3\x80\x80", "\xC3\x80" + r},
      {"\xE2" "A\x82", r + "A" + r},
      {"\xED\xA0\x80\xED\xB0\x80", r},
      {"\xC2\xC2\x80", r + "\xC2\x80"},
      {"\xF4\x90\x80\x80", r},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8_runs(c.in), c.out);
}

// In a Nullable(String) column both this text and \N come back as no value.
const std::string kNullText = kClickhouseNullText;

// A document of 2,500 rows read in pieces of every size: the same batches
// of 1,024 rows, the same cells.
TEST(ChdbTsvBatches, ADocumentReadInPiecesOfAnySize) {
  // With the extra last row there are 2,501 rows, hence batches of 1,024, 1,024 and 453.
  constexpr int kRows = 2500;
  std::string output = "n\tq\\t\\\\\tarr\nString\tNullable(String)\tArray(String)\n";
  for (int i = 0; i < kRows; ++i) {
    output += std::to_string(i) + "\t" + (i % 3 == 0 ? std::string("\\N") : "a\\tb\\\\\xC3\xA9\xFF") + "\t['x\\\\']\n";
  }
  // The first field is \\N, an escaped backslash before an N, so it must come back as the two
  // characters \N and not as null.
  output += "\\\\N\t" + kNullText + "\t[]\n";
  // Pieces of one byte cut between a backslash and its letter and inside the two bytes of é, so
  // the batcher has to carry unfinished input from one feed to the next.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, output.size()}) {
    SCOPED_TRACE(piece);
    CollectingSink sink;
    TsvBatcher batcher(sink);
    for (size_t at = 0; at < output.size(); at += piece) {
      ASSERT_TRUE(batcher.feed(std::string_view(output).substr(at, piece)));
    }
    ASSERT_TRUE(batcher.finish());
    ASSERT_EQ(sink.result.columns.size(), 3u);
    EXPECT_EQ(sink.result.columns[1].name, "q\t\\");
    EXPECT_EQ(sink.result.columns[1].type, "Nullable(String)");
    ASSERT_EQ(sink.result.batches.size(), 3u);
    EXPECT_EQ(sink.result.batches[0]->num_rows(), 1024);
    const auto rows = veltrane::testing::batch_cells(sink.result);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows + 1));
    EXPECT_EQ(rows[0], (DbRow{Cell("0"), std::nullopt, Cell("['x\\\\']")}));
    // Not UTF-8: its bytes, unescaped, in hex.
    EXPECT_EQ(rows[1], (DbRow{Cell("1"), Cell("0x6109625cc3a9ff"), Cell("['x\\\\']")}));
    EXPECT_EQ(rows[kRows], (DbRow{Cell("\\N"), std::nullopt, Cell("[]")}));
  }
}

TEST(ChdbTsvBatches, AHeaderAloneIsAnEmptyResult) {
  CollectingSink sink;
  TsvBatcher batcher(sink);
  // The columns reach the sink without a row, so an empty result still has its header, but no
  // empty batch is sent.
  ASSERT_TRUE(batcher.feed("a\nUInt8\n"));
  ASSERT_TRUE(batcher.finish());
  EXPECT_EQ(sink.result.columns, (std::vector<ColumnInfo>{{"a", "UInt8", std::nullopt, false}}));
  EXPECT_TRUE(sink.result.batches.empty());
}

TEST(ChdbTsvBatches, MalformedOutputFailsWithAGenericError) {
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {"", "Unexpected reply from chdb: no output"},
      {"a\tb\nString\n", "Unexpected reply from chdb: the header's names and types differ in number"},
      {"a\nDynamic\n", "Unexpected reply from chdb: a column of type Dynamic in the chunk format"},
      {"a\tb\nString\tString\nx\n", "Unexpected reply from chdb: row 0 has 1 cells for 2 columns"},
      {"a\nString\nx\ty\n", "Unexpected reply from chdb: row 0 has 2 cells for 1 columns"},
      {"a\nString\nx\\q\n", "Unexpected reply from chdb: malformed row 0"},
      {"a\nString\nx", "Unexpected reply from chdb: the output ends inside a row"},
      {"a\nStr", "Unexpected reply from chdb: the output ends inside its header"},
  };
  for (const auto& c : cases) {
    CollectingSink sink;
    TsvBatcher batcher(sink);
    auto fed = batcher.feed(c.output);
    // Either call may report the error, and finish is reached only when the feed passed. A later
    // finish must repeat the same error, not report success on a broken document.
    auto done = fed ? batcher.finish() : fed;
    ASSERT_FALSE(done) << c.output;
    EXPECT_EQ(done.error().display(), c.error);
    EXPECT_EQ(done.error().display(), batcher.finish().error().display());
  }
}

}  // namespace
}  // namespace veltrane::database
