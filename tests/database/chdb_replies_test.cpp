// chDB replies to batches and to object rows, from fixed reply texts: the
// shapes the engine gives and the malformed ones.
#include <gtest/gtest.h>

#include "batch_cells.hpp"
#include "database/database.hpp"

namespace veltrane::database {
namespace {

using Cell = std::optional<std::string>;

chdb_lib::Bytes bytes(std::string_view text) { return chdb_lib::Bytes(text.begin(), text.end()); }

// The whole output read at once, every batch kept.
Result<SelectBatches> compact_strings_to_batches(std::string_view output) {
  CollectingSink sink;
  CompactStringsBatcher batcher(sink);
  VELTRANE_CHECK(batcher.feed(output));
  VELTRANE_CHECK(batcher.finish());
  return std::move(sink.result);
}

const std::string kMeta = R"j("meta":[{"name":"a","type":"String"},{"name":"b","type":"Nullable(String)"}])j";

TEST(ChdbReplies, CompactStringsToOneBatch) {
  const std::string null_text = kClickhouseNullText;
  auto r = compact_strings_to_batches(
      "{" + kMeta + R"(,"data":[["x",")" + null_text + R"("],["",null],[")" + null_text + R"( ","NULL"]],"rows":3})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, (std::vector<ColumnInfo>{{"a", "String", std::nullopt, false},
                                                 {"b", "Nullable(String)", std::nullopt, false}}));
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(r->batches[0]->schema()->field(1).name, "b");
  EXPECT_EQ(veltrane::testing::batch_cells(*r), (std::vector<DbRow>{{Cell("x"), std::nullopt}, {Cell(""), std::nullopt},
                                           {Cell(null_text + " "), Cell("NULL")}}));

  // No columns: the row count still stands.
  auto no_columns = compact_strings_to_batches(R"({"meta":[],"data":[[],[]]})");
  ASSERT_TRUE(no_columns);
  ASSERT_EQ(no_columns->batches.size(), 1u);
  EXPECT_EQ(no_columns->batches[0]->num_rows(), 2);
}

// The engine's own layout (tabs, line feeds, members after "data"), read in
// pieces of every size: batches of 1,024 rows, cut wherever a piece ends.
TEST(ChdbReplies, CompactStringsReadInPieces) {
  constexpr int kRows = 2500;
  std::string output = "{\n\t\"meta\":\n\t[\n\t\t{\n\t\t\t\"name\": \"n\",\n\t\t\t\"type\": \"String\"\n\t\t},\n"
                       "\t\t{\n\t\t\t\"name\": \"q\\\"\",\n\t\t\t\"type\": \"Nullable(String)\"\n\t\t}\n\t],\n\n"
                       "\t\"data\":\n\t[\n";
  for (int i = 0; i < kRows; ++i) {
    output += "\t\t[\"" + std::to_string(i) + "\", " + (i % 3 == 0 ? std::string("null") : "\"a\\\"]\\\\\u00e9\"") + "]";
    output += i + 1 < kRows ? ",\n" : "\n";
  }
  output += "\t],\n\n\t\"rows\": 2500,\n\n\t\"statistics\":\n\t{\n\t\t\"elapsed\": 0.001,\n\t\t\"rows_read\": 2500\n\t}\n}\n";
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, output.size()}) {
    SCOPED_TRACE(piece);
    CollectingSink sink;
    CompactStringsBatcher batcher(sink);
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
// is plain text throughout or needs the full JSON reader for part of it.
TEST(ChdbReplies, CompactStringsRowsOfEveryForm) {
  const std::string null_text = kClickhouseNullText;
  struct Case {
    const char* what;
    std::string row;
    DbRow cells;
  };
  const Case cases[] = {
      {"plain", R"(["a","b"])", {Cell("a"), Cell("b")}},
      {"spaced", " [ \"a\" ,\t\"b\"\r\n] ", {Cell("a"), Cell("b")}},
      {"empty texts", R"(["",""])", {Cell(""), Cell("")}},
      {"the engine's null text", "[\"" + null_text + "\",\"" + null_text + "x\"]", {std::nullopt, Cell(null_text + "x")}},
      {"JSON null", R"(["a",null])", {Cell("a"), std::nullopt}},
      {"an escape", R"(["a\"b","\u00e9\n"])", {Cell("a\"b"), Cell("\u00e9\n")}},
      {"non-ASCII", "[\"\u00e9\u4e2d\",\"\U0001F600\"]", {Cell("\u00e9\u4e2d"), Cell("\U0001F600")}},
      {"a number", R"(["a",12])", {Cell("a"), Cell("12")}},
      {"more cells than columns", R"(["a","b","c"])", {Cell("a"), Cell("b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = compact_strings_to_batches("{" + kMeta + ",\"data\":[" + c.row + "]}");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(veltrane::testing::batch_cells(*r), std::vector<DbRow>{c.cells});
  }
  // A control character must be escaped: the reader refuses it as it stands.
  auto raw_tab = compact_strings_to_batches("{" + kMeta + ",\"data\":[[\"a\tb\",\"c\"]]}");
  ASSERT_FALSE(raw_tab);
  EXPECT_EQ(raw_tab.error().display().rfind("Unexpected reply from chdb: ", 0), 0u) << raw_tab.error().display();
}

// A failure in the middle: the batches before it have gone to the sink, the
// rest is refused with the failure.
TEST(ChdbReplies, CompactStringsFailAfterTheFirstBatches) {
  std::string output = "{" + kMeta + ",\"data\":[";
  for (int i = 0; i < 1500; ++i) output += (i ? "," : "") + std::string(i == 1200 ? "[\"x\"]" : "[\"x\",\"y\"]");
  output += "]}";
  CollectingSink sink;
  CompactStringsBatcher batcher(sink);
  const auto fed = batcher.feed(output);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().display(), "Unexpected reply from chdb: row 1200 has 1 cells for 2 columns");
  EXPECT_EQ(sink.result.batches.size(), 1u);
  EXPECT_FALSE(batcher.finish());
}

// Output in chunks: one whole document per chunk, the rows following on
// across them into the same batches.
TEST(ChdbReplies, CompactStringsInChunksFollowOn) {
  const auto doc = [](const std::string& rows) { return "{" + kMeta + ",\"data\":[" + rows + "],\"rows\":1}\n"; };
  auto r = compact_strings_to_batches(doc(R"(["1","a"],["2",null])") + doc("") + "\n" + doc(R"(["3","c"])"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->columns.size(), 2u);
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(veltrane::testing::batch_cells(*r),
            (std::vector<DbRow>{{Cell("1"), Cell("a")}, {Cell("2"), std::nullopt}, {Cell("3"), Cell("c")}}));
}

TEST(ChdbReplies, JsonToObjectRows) {
  auto r = chdb_json_to_internal(
      bytes("{" + kMeta + R"(,"data":[{"a":42,"b":null},{"a":[1,2],"b":""},{"a":1.5,"b":"t"}]})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{{{"a", Cell("42")}, {"b", std::nullopt}},
                                               {{"a", Cell("[1,2]")}, {"b", Cell("")}},
                                               {{"a", Cell("1.5")}, {"b", Cell("t")}}}));
  auto none = chdb_json_to_internal(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, db::QueryResultInternal{});
}

TEST(ChdbReplies, MalformedRepliesFailWithAGenericError) {
  struct Case {
    const char* what;
    std::string reply;
    bool compact;  // JSONCompactStrings, else JSON
    std::string error_start;
  };
  const Case cases[] = {
      {"invalid UTF-8", "{\"meta\":[],\"data\":[[\"\xff\"]]}", true, "Not valid UTF-8"},
      {"invalid UTF-8, objects", "{\"meta\":[],\"data\":[{\"a\":\"\xc3\"}]}", false, "Not valid UTF-8"},
      {"not JSON", "meta", true, "Unexpected reply from chdb"},
      {"no meta", R"({"data":[]})", true, "Unexpected reply from chdb"},
      {"no data", R"({"meta":[]})", false, "Unexpected reply from chdb"},
      {"meta not a list", R"({"meta":{},"data":[]})", true, "Unexpected column metadata from chdb"},
      {"meta without type", R"({"meta":[{"name":"a"}],"data":[]})", false, "Unexpected column metadata from chdb"},
      {"data not a list", "{" + kMeta + R"(,"data":{}})", true,
       "Internal error: Could not serialize data. (invalid type: map, expected a sequence)"},
      {"row not a list", "{" + kMeta + R"(,"data":[{"a":"x"}]})", true,
       "Internal error: Could not serialize data. (invalid type: map, expected a sequence)"},
      {"row not an object", "{" + kMeta + R"(,"data":[["x","y"]]})", false,
       "Internal error: Could not serialize data. (invalid type: sequence, expected a map)"},
      {"short row", "{" + kMeta + R"(,"data":[["x"]]})", true, "Unexpected reply from chdb: row 0 has 1 cells"},
      {"chunks with other columns", "{" + kMeta + R"(,"data":[]}{"meta":[],"data":[]})", true,
       "Unexpected reply from chdb: the output's parts differ in their columns"},
      {"a chunk without data", "{" + kMeta + "}{" + kMeta + R"(,"data":[]})", true, "Unexpected reply from chdb: no \"data\""},
      {"trailing text", "{" + kMeta + R"(,"data":[]} [])", true, "Unexpected reply from chdb: trailing characters"},
      {"a last chunk cut short", "{" + kMeta + R"(,"data":[]}{)" + kMeta, true,
       "Unexpected reply from chdb: the output ends inside its document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = c.compact ? compact_strings_to_batches(c.reply).error()
                                 : chdb_json_to_internal(bytes(c.reply)).error();
    EXPECT_EQ(error.kind(), Error::Kind::GenericError);
    EXPECT_EQ(error.display().rfind(c.error_start, 0), 0u) << error.display();
  }
}

}  // namespace
}  // namespace veltrane::database
