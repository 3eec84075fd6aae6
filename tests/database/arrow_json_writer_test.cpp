// Record batches to JSON rows and JSON cells to text.
#include "arrow_json_writer.hpp"

#include <gtest/gtest.h>

#include "arrow/string_builder.hpp"

namespace veltrane {
namespace {

using Cell = std::optional<std::string>;
using nlohmann::json;

// A batch of text columns; `columns[k]` holds column k's cells.
arrow::RecordBatchPtr text_batch(const std::vector<std::string>& names, const std::vector<std::vector<Cell>>& columns,
                                 int64_t rows) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayPtr> arrays;
  for (size_t k = 0; k < names.size(); ++k) {
    fields.push_back({names[k], arrow::utf8(), true});
    arrow::StringBuilder b;
    for (const auto& c : columns[k]) b.append_optional(c);
    arrays.push_back(*b.finish());
  }
  auto batch = arrow::RecordBatch::make(std::make_shared<arrow::Schema>(std::move(fields)), std::move(arrays), rows);
  EXPECT_TRUE(batch.ok());
  return *batch;
}

std::vector<json> list_rows(const std::vector<arrow::RecordBatchPtr>& batches) {
  auto r = record_batches_to_json_list_rows(batches);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : std::vector<json>{};
}

std::vector<json> object_rows(const std::vector<arrow::RecordBatchPtr>& batches) {
  auto r = record_batches_to_json_object_rows(batches);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : std::vector<json>{};
}

TEST(ArrowJsonWriter, BothShapesOverTheSameBatches) {
  const auto two = text_batch({"id", "name"}, {{Cell("1"), Cell("2")}, {Cell("a"), std::nullopt}}, 2);
  const auto three = text_batch({"id", "name"}, {{Cell("3"), Cell("4"), Cell("5")}, {Cell(""), Cell("ž"), Cell("c")}}, 3);
  const auto empty = text_batch({"id", "name"}, {{}, {}}, 0);
  struct Case {
    const char* what;
    std::vector<arrow::RecordBatchPtr> batches;
    std::vector<json> lists;
    std::vector<json> objects;
  };
  const Case cases[] = {
      {"no batches", {}, {}, {}},
      {"only empty batches", {empty, empty}, {}, {}},
      {"2 + 3 rows in order, empty text kept, null as null",
       {two, empty, three},
       {json::array({"1", "a"}), json::array({"2", nullptr}), json::array({"3", ""}), json::array({"4", "ž"}),
        json::array({"5", "c"})},
       {json{{"id", "1"}, {"name", "a"}}, json{{"id", "2"}, {"name", nullptr}}, json{{"id", "3"}, {"name", ""}},
        json{{"id", "4"}, {"name", "ž"}}, json{{"id", "5"}, {"name", "c"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(list_rows(c.batches), c.lists);
    EXPECT_EQ(object_rows(c.batches), c.objects);
  }
}

TEST(ArrowJsonWriter, NamesComeFromTheFirstBatchAndRepeatedNamesKeepTheLaterColumn) {
  const auto first = text_batch({"x", "B", "x"}, {{Cell("1")}, {Cell("b")}, {Cell("2")}}, 1);
  // A later batch with other names and fewer columns.
  const auto later = text_batch({"other"}, {{Cell("3")}}, 1);
  const std::vector<arrow::RecordBatchPtr> batches{first, later};

  EXPECT_EQ(list_rows(batches), (std::vector<json>{json::array({"1", "b", "2"}), json::array({"3", nullptr, nullptr})}));
  const auto objects = object_rows(batches);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], (json{{"B", "b"}, {"x", "2"}}));
  EXPECT_EQ(objects[1], (json{{"x", "3"}}));
  // Keys in byte order: the capital letter first.
  EXPECT_EQ(objects[0].begin().key(), "B");
}

TEST(ArrowJsonWriter, ColumnsWithoutRowsStillGiveEmptyRowsOfTheRightShape) {
  const auto no_columns = text_batch({}, {}, 2);
  EXPECT_EQ(list_rows({no_columns}), (std::vector<json>{json::array(), json::array()}));
  EXPECT_EQ(object_rows({no_columns}), (std::vector<json>{json::object(), json::object()}));
}

TEST(ArrowJsonWriter, NestedConversionOfATextArray) {
  arrow::StringBuilder b;
  b.append("a");
  b.append_null();
  b.append("");
  auto array = *b.finish();
  auto values = array_to_json_array(*array);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(*values, (std::vector<json>{"a", nullptr, ""}));
}

TEST(TextCells, CellConversions) {
  const std::string ch_null = kClickhouseNullText;
  ASSERT_EQ(ch_null, "\u1D3A\u1D41\u1D38\u1D38");
  const json row = json::array({nullptr, "text", "", 42, 1.5, true, json::array({1, 2}), json{{"k", "v"}}, ch_null,
                                ch_null + " ", "NULL"});
  const TextCells plain{std::nullopt, Cell("text"), Cell(""), Cell("42"), Cell("1.5"), Cell("true"), Cell("[1,2]"),
                        Cell("{\"k\":\"v\"}"), Cell(ch_null), Cell(ch_null + " "), Cell("NULL")};
  EXPECT_EQ(row_to_text_cells(row), plain);
  const std::vector<json> rows{row, json::array()};
  EXPECT_EQ(rows_to_text_cells(rows), (std::vector<TextCells>{plain, {}}));

  auto clickhouse = plain;
  clickhouse[8].reset();
  EXPECT_EQ(clickhouse_rows_to_text_cells(rows), (std::vector<TextCells>{clickhouse, {}}));

  EXPECT_EQ(object_row_to_text_map(json{{"a", 1}, {"b", nullptr}, {"c", "x"}}),
            (TextRowMap{{"a", Cell("1")}, {"b", std::nullopt}, {"c", Cell("x")}}));

  // Paired by position up to the shorter list; a repeated name keeps the later value.
  const std::vector<std::string> names{"x", "y", "x"};
  EXPECT_EQ(paired_row_to_text_map(names, json::array({1, nullptr, 2})), (TextRowMap{{"x", Cell("2")}, {"y", std::nullopt}}));
  EXPECT_EQ(paired_row_to_text_map(names, json::array({1})), (TextRowMap{{"x", Cell("1")}}));
  const std::vector<std::string> short_names{"a"};
  EXPECT_EQ(paired_row_to_text_map(short_names, json::array({1, 2})), (TextRowMap{{"a", Cell("1")}}));
}

}  // namespace
}  // namespace veltrane
