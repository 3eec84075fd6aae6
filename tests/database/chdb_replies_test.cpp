// chDB replies to batches and to object rows, from fixed reply texts: the
// shapes the engine gives and the malformed ones.
#include <gtest/gtest.h>

#include "batch_cells.hpp"
#include "database/database.hpp"

namespace veltrane::database {
namespace {

using Cell = std::optional<std::string>;

chdb_lib::Bytes bytes(std::string_view text) { return chdb_lib::Bytes(text.begin(), text.end()); }

const std::string kMeta = R"j("meta":[{"name":"a","type":"String"},{"name":"b","type":"Nullable(String)"}])j";

TEST(ChdbReplies, CompactStringsToOneBatch) {
  const std::string null_text = kClickhouseNullText;
  auto r = chdb_compact_strings_to_batches(
      bytes("{" + kMeta + R"(,"data":[["x",")" + null_text + R"("],["",null],[")" + null_text + R"( ","NULL"]],"rows":3})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, (std::vector<ColumnInfo>{{"a", "String", std::nullopt, false},
                                                 {"b", "Nullable(String)", std::nullopt, false}}));
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(r->batches[0]->schema()->field(1).name, "b");
  EXPECT_EQ(veltrane::testing::batch_cells(*r), (std::vector<DbRow>{{Cell("x"), std::nullopt}, {Cell(""), std::nullopt},
                                           {Cell(null_text + " "), Cell("NULL")}}));

  // No output: nothing at all. No columns: the row count still stands.
  auto none = chdb_compact_strings_to_batches(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->batches.empty());
  EXPECT_TRUE(none->columns.empty());
  auto no_columns = chdb_compact_strings_to_batches(bytes(R"({"meta":[],"data":[[],[]]})"));
  ASSERT_TRUE(no_columns);
  ASSERT_EQ(no_columns->batches.size(), 1u);
  EXPECT_EQ(no_columns->batches[0]->num_rows(), 2);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = bytes(c.reply);
    const auto error = c.compact ? chdb_compact_strings_to_batches(reply).error()
                                 : chdb_json_to_internal(reply).error();
    EXPECT_EQ(error.kind(), Error::Kind::GenericError);
    EXPECT_EQ(error.display().rfind(c.error_start, 0), 0u) << error.display();
  }
}

}  // namespace
}  // namespace veltrane::database
