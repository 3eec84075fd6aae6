// chDB replies to batches, from fixed reply texts: the
// each-row shapes the engine gives, bytes that are not UTF-8, and the
// malformed replies.
#include <gtest/gtest.h>

#include "batch_cells.hpp"
#include "database/database.hpp"

namespace veltrane::database {
namespace {

using Cell = std::optional<std::string>;

// The whole output read at once, every batch kept.
Result<SelectBatches> text_rows_to_batches(std::string_view output) {
  CollectingSink sink;
  JsonRowsBatcher batcher(sink);
  VELTRANE_CHECK(batcher.feed(output));
  VELTRANE_CHECK(batcher.finish());
  return std::move(sink.result);
}

const std::string kMeta = R"j({"meta":[{"name":"a","type":"String"},{"name":"b","type":"Nullable(String)"}]})j" "\n";
const std::string kProgress = R"({"progress":{"read_rows":"1","read_bytes":"1","elapsed_ns":"5"}})" "\n";

std::string row(const std::string& list) { return "{\"row\":" + list + "}\n"; }

TEST(ChdbReplies, TextRowsToOneBatch) {
  const std::string null_text = kClickhouseNullText;
  auto r = text_rows_to_batches(kMeta + row(R"(["x", ")" + null_text + R"("])") + row(R"(["",null])") +
                                row(R"([")" + null_text + R"( ","NULL"])") + R"({"totals":["t","u"]})" "\n" +
                                kProgress + R"({"rows_before_limit_at_least":3})" "\n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, (std::vector<ColumnInfo>{{"a", "String", std::nullopt, false},
                                                 {"b", "Nullable(String)", std::nullopt, false}}));
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(r->batches[0]->schema()->field(1).name, "b");
  EXPECT_EQ(veltrane::testing::batch_cells(*r), (std::vector<DbRow>{{Cell("x"), std::nullopt}, {Cell(""), std::nullopt},
                                           {Cell(null_text + " "), Cell("NULL")}}));

  // No columns: the row count still stands.
  auto no_columns = text_rows_to_batches("{\"meta\":[]}\n" + row("[]") + row("[]"));
  ASSERT_TRUE(no_columns);
  ASSERT_EQ(no_columns->batches.size(), 1u);
  EXPECT_EQ(no_columns->batches[0]->num_rows(), 2);
}

// Read in pieces of every size: batches of 1,024 rows, cut wherever a piece
// ends; chunks and statements each repeat the column list, the rows follow on.
TEST(ChdbReplies, TextRowsReadInPieces) {
  constexpr int kRows = 2500;
  std::string output = R"j({"meta":[{"name":"n","type":"String"},{"name":"q\"","type":"Nullable(String)"}]})j" "\n";
  const std::string meta = output;
  for (int i = 0; i < kRows; ++i) {
    output += row("[\"" + std::to_string(i) + "\", " + (i % 3 == 0 ? std::string("null") : "\"a\\\"]\\\\\u00e9\"") + "]");
    if (i % 1000 == 999) output += kProgress + meta;
  }
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, output.size()}) {
    SCOPED_TRACE(piece);
    CollectingSink sink;
    JsonRowsBatcher batcher(sink);
    for (size_t at = 0; at < output.size(); at += piece) {
      ASSERT_TRUE(batcher.feed(std::string_view(output).substr(at, piece)));
    }
    ASSERT_TRUE(batcher.finish());
    EXPECT_EQ(sink.result.columns[1].name, "q\"");
    ASSERT_EQ(sink.result.batches.size(), 3u);
    EXPECT_EQ(sink.result.batches[0]->num_rows(), 1024);
    EXPECT_EQ(sink.result.batches[2]->num_rows(), kRows - 2048);
    const auto rows = veltrane::testing::batch_cells(sink.result);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(rows[2498], (DbRow{Cell("2498"), Cell("a\"]\\\u00e9")}));
    EXPECT_EQ(rows[2499], (DbRow{Cell("2499"), std::nullopt}));
  }
}

// Every form a row of two cells can take reads to the same cells, whether it
// is plain text throughout or needs the full JSON reader for part of it; a
// cell that is not UTF-8 reads as the hex of its bytes, its escapes undone.
TEST(ChdbReplies, TextRowsOfEveryForm) {
  const std::string null_text = kClickhouseNullText;
  struct Case {
    const char* what;
    std::string row;
    DbRow cells;
  };
  const Case cases[] = {
      {"plain", R"(["a","b"])", {Cell("a"), Cell("b")}},
      {"spaced", " [ \"a\" ,\t\"b\"\r] ", {Cell("a"), Cell("b")}},
      {"empty texts", R"(["",""])", {Cell(""), Cell("")}},
      {"the engine's null text", "[\"" + null_text + "\",\"" + null_text + "x\"]", {std::nullopt, Cell(null_text + "x")}},
      {"JSON null", R"(["a",null])", {Cell("a"), std::nullopt}},
      {"an escape", R"(["a\"b","\u00e9\n"])", {Cell("a\"b"), Cell("\u00e9\n")}},
      {"non-ASCII", "[\"\u00e9\u4e2d\",\"\U0001F600\"]", {Cell("\u00e9\u4e2d"), Cell("\U0001F600")}},
      {"a number", R"(["a",12])", {Cell("a"), Cell("12")}},
      {"more cells than columns", R"(["a","b","c"])", {Cell("a"), Cell("b")}},
      {"not UTF-8", "[\"a\xFF\xFE" "b\", \"a\xFF" "b\"]", {Cell("0x61fffe62"), Cell("0x61ff62")}},
      {"not UTF-8, with escapes", "[\"\\t\xC3\\\"\\u00e9\\ud83d\\ude00\\/\",\"\xE2\x82\"]",
       {Cell("0x09c322c3a9f09f98802f"), Cell("0xe282")}},
      {"not UTF-8 beside UTF-8 and null", "[\"\xC3\xBC\",\"\xC3\"]", {Cell("\xC3\xBC"), Cell("0xc3")}},
      {"not UTF-8 in a list's text", "[\"['a\xFF']\",null]", {Cell("0x5b2761ff275d"), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = text_rows_to_batches(kMeta + row(c.row));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(veltrane::testing::batch_cells(*r), std::vector<DbRow>{c.cells});
  }
  // A control character must be escaped: the reader refuses it as it stands.
  auto raw_tab = text_rows_to_batches(kMeta + row("[\"a\tb\",\"c\"]"));
  ASSERT_FALSE(raw_tab);
  EXPECT_EQ(raw_tab.error().display().rfind("Unexpected reply from chdb: ", 0), 0u) << raw_tab.error().display();
}

// A failure in the middle: the batches before it have gone to the sink, the
// rest is refused with the failure.
TEST(ChdbReplies, TextRowsFailAfterTheFirstBatches) {
  std::string output = kMeta;
  for (int i = 0; i < 1500; ++i) output += row(i == 1200 ? "[\"x\"]" : "[\"x\",\"y\"]");
  CollectingSink sink;
  JsonRowsBatcher batcher(sink);
  const auto fed = batcher.feed(output);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().display(), "Unexpected reply from chdb: row 1200 has 1 cells for 2 columns");
  EXPECT_EQ(sink.result.batches.size(), 1u);
  EXPECT_FALSE(batcher.finish());
}

TEST(ChdbReplies, MalformedRepliesFailWithAGenericError) {
  struct Case {
    const char* what;
    std::string reply;
    std::string error_start;
  };
  const Case cases[] = {
      {"no output", "", "Unexpected reply from chdb: no output"},
      {"not JSON", "meta\n", "Unexpected reply from chdb"},
      {"no meta", row(R"(["x","y"])"), "Unexpected reply from chdb: no \"meta\""},
      {"progress alone", kProgress, "Unexpected reply from chdb: no \"meta\""},
      {"meta not a list", "{\"meta\":{}}\n", "Unexpected column metadata from chdb"},
      {"meta without type", R"({"meta":[{"name":"a"}]})" "\n", "Unexpected column metadata from chdb"},
      {"row not a list", kMeta + row(R"({"a":"x"})"),
       "Internal error: Could not serialize data. (invalid type: map, expected a sequence)"},
      {"a row cut short", kMeta + "{\"row\":[\"x\",", "Unexpected reply from chdb"},
      {"a row not UTF-8 and malformed", kMeta + row("[\"\xFF\\q\",\"y\"]"), "Unexpected reply from chdb: a malformed row"},
      {"short row", kMeta + row(R"(["x"])"), "Unexpected reply from chdb: row 0 has 1 cells"},
      {"parts with other columns", kMeta + "{\"meta\":[]}\n", "Unexpected reply from chdb: the output's parts differ"},
      {"the engine's exception", kMeta + row(R"(["x","y"])") + R"({"exception":"Code: 395. DB::Exception: boom"})" "\n",
       "Code: 395. DB::Exception: boom"},
  };
  const auto expect_failure = [](const auto& result, const std::string& start) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::GenericError);
    EXPECT_EQ(result.error().display().rfind(start, 0), 0u) << result.error().display();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_failure(text_rows_to_batches(c.reply), c.error_start);
  }
}

}  // namespace
}  // namespace veltrane::database
