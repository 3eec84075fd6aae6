// Record batches to JSON rows and JSON cells to text.
#include "arrow_json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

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

// Arrays of the typed columns, built from optional values.
std::vector<uint8_t> validity_of(const std::vector<bool>& valid) {
  std::vector<uint8_t> bits((valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bits;
}

template <class T>
arrow::ArrayPtr prim(arrow::DataTypePtr type, const std::vector<std::optional<T>>& values) {
  std::vector<bool> valid;
  std::vector<T> raw;
  int64_t nulls = 0;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    raw.push_back(v.value_or(T{}));
    nulls += v ? 0 : 1;
  }
  return std::make_shared<arrow::PrimitiveArray<T>>(std::move(type), static_cast<int64_t>(values.size()), nulls,
                                                    validity_of(valid), std::move(raw));
}

arrow::ArrayPtr booleans(const std::vector<std::optional<bool>>& values) {
  std::vector<bool> valid, bits;
  int64_t nulls = 0;
  for (const auto& v : values) valid.push_back(v.has_value()), bits.push_back(v.value_or(false)), nulls += v ? 0 : 1;
  return std::make_shared<arrow::BooleanArray>(static_cast<int64_t>(values.size()), nulls, validity_of(valid),
                                               validity_of(bits));
}

// Variable-length values of `type` (Binary, LargeBinary, LargeUtf8), with
// offsets of `Offset`.
template <class Offset = int32_t>
arrow::ArrayPtr var_binary(arrow::DataTypePtr type, const std::vector<std::optional<std::string>>& values) {
  std::vector<bool> valid;
  std::vector<Offset> offsets{0};
  std::string data;
  int64_t nulls = 0;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    nulls += v ? 0 : 1;
    data += v.value_or("");
    offsets.push_back(static_cast<Offset>(data.size()));
  }
  return std::make_shared<arrow::BasicBinaryArray<Offset>>(std::move(type), static_cast<int64_t>(values.size()), nulls,
                                                           validity_of(valid), std::move(offsets), std::move(data));
}

arrow::ArrayPtr bytes(const std::vector<std::optional<std::string>>& values) {
  return var_binary(arrow::binary(), values);
}

arrow::ArrayPtr texts(const std::vector<Cell>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) b.append_optional(v);
  return *b.finish();
}

// Slots of a list (or map) by their element counts; a null slot is nullopt.
template <class Offset = int32_t>
arrow::ArrayPtr list_of(arrow::DataTypePtr type, const std::vector<std::optional<int32_t>>& counts, arrow::ArrayPtr values) {
  std::vector<bool> valid;
  std::vector<Offset> offsets{0};
  int64_t nulls = 0;
  for (const auto& c : counts) {
    valid.push_back(c.has_value());
    nulls += c ? 0 : 1;
    offsets.push_back(offsets.back() + c.value_or(0));
  }
  return std::make_shared<arrow::BasicListArray<Offset>>(std::move(type), static_cast<int64_t>(counts.size()), nulls,
                                                         validity_of(valid), std::move(offsets), std::move(values));
}

arrow::ArrayPtr struct_of(std::vector<arrow::Field> fields, std::vector<arrow::ArrayPtr> children,
                          std::vector<bool> valid = {}) {
  const int64_t n = children.empty() ? 0 : children[0]->length();
  const int64_t nulls = static_cast<int64_t>(std::count(valid.begin(), valid.end(), false));
  return std::make_shared<arrow::StructArray>(arrow::struct_(std::move(fields)), n, nulls,
                                              valid.empty() ? std::vector<uint8_t>{} : validity_of(valid),
                                              std::move(children));
}

arrow::ArrayPtr text_int_map(const std::vector<std::optional<int32_t>>& counts, const std::vector<Cell>& keys,
                             const std::vector<std::optional<int32_t>>& values, arrow::DataTypePtr key_type = arrow::utf8(),
                             arrow::ArrayPtr key_array = nullptr) {
  auto entries = struct_of({{"key", key_type, false}, {"value", arrow::int32(), true}},
                           {key_array ? key_array : texts(keys), prim<int32_t>(arrow::int32(), values)});
  return list_of(arrow::map(key_type, arrow::int32()), counts, entries);
}

arrow::ArrayPtr text_dictionary(const std::vector<std::optional<int32_t>>& indices, const std::vector<Cell>& values) {
  return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                  prim<int32_t>(arrow::int32(), indices), texts(values));
}

// A 128-bit value sign-extended to 256 bits.
arrow::Int256 int256(__int128 v) {
  const uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
  return arrow::Int256{{static_cast<uint64_t>(v), static_cast<uint64_t>(static_cast<unsigned __int128>(v) >> 64), fill,
                        fill}};
}

// Unions of an int32 member "i" (code 5) and a text member "s" (code 2).
arrow::ArrayPtr int_or_text(arrow::UnionMode mode, std::vector<int8_t> type_ids, std::vector<int32_t> offsets,
                            arrow::ArrayPtr ints, arrow::ArrayPtr strings) {
  auto type = arrow::union_({{"i", arrow::int32()}, {"s", arrow::utf8()}}, {5, 2}, mode);
  return std::make_shared<arrow::UnionArray>(std::move(type), std::move(type_ids), std::move(offsets),
                                             std::vector<arrow::ArrayPtr>{std::move(ints), std::move(strings)});
}

// The column's cells as list rows give them, as one JSON array.
Result<json> top_level(const arrow::ArrayPtr& column) {
  auto batch = arrow::RecordBatch::make(
      std::make_shared<arrow::Schema>(std::vector<arrow::Field>{{"c", column->type(), true}}), {column});
  if (!batch) return batch.error();
  auto rows = record_batches_to_json_list_rows(std::vector{*batch});
  if (!rows) return rows.error();
  json cells = json::array();
  for (const auto& row : *rows) cells.push_back(row[0]);
  return cells;
}

Result<json> nested(const arrow::ArrayPtr& column) {
  auto values = array_to_json_array(*column);
  if (!values) return values.error();
  return json(*values);
}

TEST(ArrowJsonWriter, RulesOfEveryTypedColumn) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  using I32 = std::optional<int32_t>;
  const struct {
    const char* name;
    arrow::ArrayPtr column;
    const char* top;     // the cells at top level
    const char* nested;  // as list elements; null: the same
  } cases[] = {
      {"null", std::make_shared<arrow::NullArray>(2), "[null,null]", nullptr},
      {"boolean", booleans({true, std::nullopt, false}), "[true,null,false]", nullptr},
      {"int8", prim<int8_t>(arrow::int8(), {-128, std::nullopt, 127}), "[-128,null,127]", nullptr},
      {"int64", prim<int64_t>(arrow::int64(), {std::numeric_limits<int64_t>::min()}), "[-9223372036854775808]", nullptr},
      {"uint64", prim<uint64_t>(arrow::uint64(), {std::numeric_limits<uint64_t>::max(), 0}),
       "[18446744073709551615,0]", nullptr},
      {"float32: three places, halves away from zero; NaN and infinities null",
       prim<float>(arrow::float32(), {1.0625f, -1.0625f, 0.1f, 2.71828f, std::nanf(""),
                                      -std::numeric_limits<float>::infinity(), std::nullopt}),
       "[1.063,-1.063,0.1,2.718,null,null,null]", nullptr},
      // Half-precision bits: 0.1 (nearest half 0.0999756), -2.5, infinity, NaN.
      {"float16 as float32", prim<uint16_t>(arrow::float16(), {0x2E66, 0xC100, 0x7C00, 0x7E00}), "[0.1,-2.5,null,null]",
       nullptr},
      {"float64 unchanged; NaN and infinities null", prim<double>(arrow::float64(), {0.1, 2.71828, 1e300, nan, -inf}),
       "[0.1,2.71828,1e300,null,null]", nullptr},
      {"utf8", texts({"a", std::nullopt, ""}), R"(["a",null,""])", nullptr},
      {"large utf8", var_binary<int64_t>(arrow::large_utf8(), {"ž", std::nullopt}), R"(["ž",null])", nullptr},
      {"binary as lowercase hex", bytes({std::string("\x00\xff\x10", 3), std::nullopt, ""}), R"(["00ff10",null,""])",
       nullptr},
      {"large binary as hex", var_binary<int64_t>(arrow::large_binary(), {"\xab"}), R"(["ab"])", nullptr},
      {"fixed-size binary as hex",
       std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(2), 2, 1, validity_of({false, true}),
                                                     std::string("\0\0\x0a\xbc", 4)),
       R"([null,"0abc"])", nullptr},
      {"date32", prim<int32_t>(arrow::date32(), {0, 19000, -1, std::nullopt}),
       R"(["1970-01-01","2022-01-08","1969-12-31",null])", nullptr},
      {"date64 (milliseconds) as a date", prim<int64_t>(arrow::date64(), {86400000, -1}),
       R"(["1970-01-02","1969-12-31"])", nullptr},
      {"time32 of seconds and out of the day", prim<int32_t>(arrow::time32(arrow::TimeUnit::Second), {3723, 86400}),
       R"j(["01:02:03","ERROR: Cast error: Failed to convert 86400 to temporal for Time32(Second)"])j", nullptr},
      {"time64 with a fraction", prim<int64_t>(arrow::time64(arrow::TimeUnit::Nanosecond), {1500000000, 0}),
       R"(["00:00:01.500","00:00:00"])", nullptr},
      {"duration in ISO 8601",
       prim<int64_t>(arrow::duration(arrow::TimeUnit::Millisecond), {90000, -1500, 0, std::numeric_limits<int64_t>::min()}),
       R"(["PT90S","-PT1.500S","PT0S","-PT9223372036854775.808S"])", nullptr},
      {"timestamp without zone", prim<int64_t>(arrow::timestamp(arrow::TimeUnit::Millisecond), {1500, -1, 0}),
       R"(["1970-01-01T00:00:01.500","1969-12-31T23:59:59.999","1970-01-01T00:00:00"])", nullptr},
      {"timestamp with an offset",
       prim<int64_t>(arrow::timestamp(arrow::TimeUnit::Microsecond, "+02:00"), {0, 1}),
       R"(["1970-01-01T02:00:00+02:00","1970-01-01T02:00:00.000001+02:00"])", nullptr},
      {"timestamp in UTC", prim<int64_t>(arrow::timestamp(arrow::TimeUnit::Nanosecond, "UTC"), {1}),
       R"(["1970-01-01T00:00:00.000000001+00:00"])", nullptr},
      {"decimal128 at its scale", prim<__int128>(arrow::decimal128(10, 2), {12345, -5, 0, std::nullopt}),
       R"(["123.45","-0.05","0.00",null])", nullptr},
      {"list of int32", list_of(arrow::list({"item", arrow::int32()}), {I32(2), std::nullopt, I32(0)},
                                prim<int32_t>(arrow::int32(), {1, std::nullopt})),
       "[[1,null],null,[]]", nullptr},
      {"large list of text", list_of<int64_t>(arrow::large_list({"item", arrow::utf8()}), {I32(1), std::nullopt},
                                              texts({"a"})),
       R"([["a"],null])", nullptr},
      {"fixed-size list: a null slot keeps its room",
       std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list({"item", arrow::int32()}, 2), 2, 1,
                                                   validity_of({false, true}),
                                                   prim<int32_t>(arrow::int32(), {0, 0, 3, 4})),
       "[null,[3,4]]", nullptr},
      {"list of float32 rounds its elements", list_of(arrow::list({"item", arrow::float32()}), {I32(2)},
                                                      prim<float>(arrow::float32(), {2.71828f, std::nanf("")})),
       "[[2.718,null]]", nullptr},
      {"struct: never null, children by the top-level rules",
       struct_of({{"b", arrow::utf8()}, {"a", arrow::int32()}}, {texts({"x", "y"}), prim<int32_t>(arrow::int32(), {1, 2})},
                 {true, false}),
       R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])", nullptr},
      {"map: objects at top level, entry structs nested",
       text_int_map({I32(2), std::nullopt, I32(1)}, {"k", "j", "k"}, {1, 2, std::nullopt}),
       R"([{"j":2,"k":1},null,{"k":null}])",
       R"([[{"key":"k","value":1},{"key":"j","value":2}],null,[{"key":"k","value":null}]])"},
      {"map: a later equal key replaces the earlier", text_int_map({I32(2)}, {"k", "k"}, {1, 2}), R"([{"k":2}])",
       R"([[{"key":"k","value":1},{"key":"k","value":2}]])"},
      {"list of structs", list_of(arrow::list({"item", arrow::struct_({{"a", arrow::int32()}})}), {I32(2)},
                                  struct_of({{"a", arrow::int32()}}, {prim<int32_t>(arrow::int32(), {1, std::nullopt})},
                                            {true, false})),
       R"([[{"a":1},{"a":null}]])", nullptr},
      {"dictionary: its values at top level", text_dictionary({1, std::nullopt, 0}, {"a", "b"}), R"(["b",null,"a"])",
       "refused"},
      {"decimal256 within and beyond 128 bits",
       prim<arrow::Int256>(arrow::decimal256(76, 2),
                           {int256(-12345), int256(5), std::nullopt, arrow::Int256{{0, 0, 1, 0}},
                            arrow::Int256{{0, 0, 0, uint64_t{1} << 63}}}),
       R"(["-123.45","0.05",null,"3402823669209384634633746074317682114.56",)"
       R"("-578960446186580977117854925043439539266349923328202820197287920039565648199.68"])",
       nullptr},
      {"decimal256 at scale 0", prim<arrow::Int256>(arrow::decimal256(40, 0), {int256(0), int256(-1)}),
       R"(["0","-1"])", nullptr},
      {"interval of months", prim<int32_t>(arrow::interval(arrow::IntervalUnit::YearMonth), {14, -1, 0, std::nullopt}),
       R"(["1 year 2 months","-1 month","00:00:00",null])", nullptr},
      {"interval of days and milliseconds",
       prim<arrow::IntervalDayTime>(arrow::interval(arrow::IntervalUnit::DayTime),
                                    {arrow::IntervalDayTime{2, 90061001}, arrow::IntervalDayTime{-1, -500}}),
       R"(["2 days 25:01:01.001","-1 day -00:00:00.5"])", nullptr},
      {"interval of months, days and nanoseconds",
       prim<arrow::IntervalMonthDayNano>(arrow::interval(arrow::IntervalUnit::MonthDayNano),
                                         {arrow::IntervalMonthDayNano{25, 40, 0}, arrow::IntervalMonthDayNano{0, 0, 1},
                                          arrow::IntervalMonthDayNano{-14, -3, -14706789000000}}),
       R"(["2 years 1 month 40 days","00:00:00.000000001","-1 year -2 months -3 days -04:05:06.789"])", nullptr},
      {"sparse union: the member's name and value; a null member value is null",
       int_or_text(arrow::UnionMode::Sparse, {5, 2, 5}, {}, prim<int32_t>(arrow::int32(), {7, 0, std::nullopt}),
                   texts({Cell(""), Cell("x y"), Cell("")})),
       R"(["{i=7}","{s=x y}",null])", nullptr},
      {"dense union", int_or_text(arrow::UnionMode::Dense, {2, 2, 5}, {1, 0, 0}, prim<int32_t>(arrow::int32(), {-3}),
                                  texts({Cell("a"), Cell("b")})),
       R"(["{s=b}","{s=a}","{i=-3}"])", nullptr},
      {"run-end encoded: each run's value as text",
       std::make_shared<arrow::RunEndEncodedArray>(arrow::run_end_encoded(arrow::int32(), arrow::int64()), 5,
                                                   prim<int32_t>(arrow::int32(), {2, 3, 5}),
                                                   prim<int64_t>(arrow::int64(), {7, std::nullopt, -1})),
       R"(["7","7",null,"-1","-1"])", nullptr},
  };
  for (const auto& c : cases) {
    auto top = top_level(c.column);
    ASSERT_TRUE(top.ok()) << c.name << ": " << top.error().display();
    EXPECT_EQ(*top, json::parse(c.top)) << c.name;
    auto in_list = nested(c.column);
    if (c.nested && std::string(c.nested) == "refused") {
      ASSERT_FALSE(in_list.ok()) << c.name;
      EXPECT_EQ(in_list.error().display(), "Json error: data type Dictionary(Int32, Utf8) not supported") << c.name;
      continue;
    }
    ASSERT_TRUE(in_list.ok()) << c.name << ": " << in_list.error().display();
    EXPECT_EQ(*in_list, json::parse(c.nested ? c.nested : c.top)) << c.name;
  }
}

TEST(ArrowJsonWriter, RefusedMapsAndDictionaries) {
  using I32 = std::optional<int32_t>;
  const auto int_keys = text_int_map({I32(1)}, {}, {1}, arrow::int32(), prim<int32_t>(arrow::int32(), {7}));
  EXPECT_EQ(top_level(int_keys).error().display(), "Json error: data type Int32 not supported in nested map for json writer");
  const auto large_keys = text_int_map({I32(1)}, {}, {1}, arrow::large_utf8(), var_binary<int64_t>(arrow::large_utf8(), {"k"}));
  EXPECT_EQ(top_level(large_keys).error().display(),
            "Json error: data type LargeUtf8 not supported in nested map for json writer");
  const auto null_key = text_int_map({I32(1)}, {std::nullopt}, {1});
  EXPECT_NE(top_level(null_key).error().display().find("keys in a map should be non-null"), std::string::npos);
  const auto outside = text_dictionary({5}, {"a"});
  EXPECT_NE(top_level(outside).error().display().find("cannot cast dictionary to underlying values"), std::string::npos);
  // A dictionary inside a list is refused, and the whole conversion with it.
  const auto listed = list_of(arrow::list({"item", arrow::dictionary(arrow::int32(), arrow::utf8())}), {I32(1)},
                              text_dictionary({0}, {"a"}));
  EXPECT_EQ(top_level(listed).error().display(), "Json error: data type Dictionary(Int32, Utf8) not supported");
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
}

// A zoned timestamp is written in its zone's offset at that instant: fixed
// offsets, UTC, and named zones of the system's tz database on both sides of
// their daylight-saving changes (both hemispheres), past their last listed
// change (the zone's rule), and before their first.
TEST(ArrowJsonWriter, ZonedTimestampsTakeTheOffsetInForceAtTheirInstant) {
  const struct {
    const char* zone;
    int64_t seconds;
    const char* text;
  } cases[] = {
      {"UTC", 1711846800, "2024-03-31T01:00:00+00:00"},
      {"Etc/UTC", 0, "1970-01-01T00:00:00+00:00"},
      {"+05:45", 0, "1970-01-01T05:45:00+05:45"},
      {"-0330", 0, "1969-12-31T20:30:00-03:30"},
      {"+09", 0, "1970-01-01T09:00:00+09:00"},
      {"Europe/Berlin", 1711846799, "2024-03-31T01:59:59+01:00"},
      {"Europe/Berlin", 1711846800, "2024-03-31T03:00:00+02:00"},
      {"Europe/Berlin", 1729990799, "2024-10-27T02:59:59+02:00"},
      {"Europe/Berlin", 1729990800, "2024-10-27T02:00:00+01:00"},
      {"America/New_York", 1710053999, "2024-03-10T01:59:59-05:00"},
      {"America/New_York", 1710054000, "2024-03-10T03:00:00-04:00"},
      {"America/New_York", 1730613599, "2024-11-03T01:59:59-04:00"},
      {"America/New_York", 1730613600, "2024-11-03T01:00:00-05:00"},
      {"Australia/Sydney", 1712419199, "2024-04-07T02:59:59+11:00"},
      {"Australia/Sydney", 1712419200, "2024-04-07T02:00:00+10:00"},
      {"Australia/Sydney", 1728143999, "2024-10-06T01:59:59+10:00"},
      {"Australia/Sydney", 1728144000, "2024-10-06T03:00:00+11:00"},
      {"Europe/Berlin", 4118126400, "2100-07-01T14:00:00+02:00"},
      {"Australia/Sydney", 4102444800, "2100-01-01T11:00:00+11:00"},
      {"America/New_York", 4131302400, "2100-11-30T19:00:00-05:00"},
      // A rule whose change falls past midnight of its day (26:00 on a Thursday).
      {"Asia/Jerusalem", 2216073599, "2040-03-23T01:59:59+02:00"},
      {"Asia/Jerusalem", 2216073600, "2040-03-23T03:00:00+03:00"},
      {"Asia/Jerusalem", 2234991599, "2040-10-28T01:59:59+03:00"},
      {"Asia/Jerusalem", 2234991600, "2040-10-28T01:00:00+02:00"},
      {"Pacific/Chatham", 2208988800, "2040-01-01T13:45:00+13:45"},
      {"Pacific/Chatham", 2224713600, "2040-07-01T12:45:00+12:45"},
      {"Asia/Kolkata", 1717200000, "2024-06-01T05:30:00+05:30"},
      {"America/Sao_Paulo", 1543622400, "2018-11-30T22:00:00-02:00"},  // daylight saving until 2019
      {"America/Sao_Paulo", 1733011200, "2024-11-30T21:00:00-03:00"},
      {"Etc/GMT+5", 0, "1969-12-31T19:00:00-05:00"},
      {"Europe/Berlin", -3786825600, "1850-01-01T00:53:00+00:53"},  // local mean time +00:53:28
      // Instants whose local time leaves 64 bits: the error text in their place.
      {"Europe/Berlin", std::numeric_limits<int64_t>::max(),  // its rule, daylight saving
       "ERROR: Cast error: Failed to convert 9223372036854775807 to temporal for Timestamp(Second, Some(\"Europe/Berlin\"))"},
      {"Europe/Berlin", std::numeric_limits<int64_t>::max() - 3000,
       "ERROR: Cast error: Failed to convert 9223372036854772807 to temporal for Timestamp(Second, Some(\"Europe/Berlin\"))"},
      {"+05:45", std::numeric_limits<int64_t>::max(),
       "ERROR: Cast error: Failed to convert 9223372036854775807 to temporal for Timestamp(Second, Some(\"+05:45\"))"},
      {"-0330", std::numeric_limits<int64_t>::min(),
       "ERROR: Cast error: Failed to convert -9223372036854775808 to temporal for Timestamp(Second, Some(\"-0330\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.seconds));
    auto batch = arrow::RecordBatch::make(
        std::make_shared<arrow::Schema>(std::vector<arrow::Field>{{"t", arrow::timestamp(arrow::TimeUnit::Second, c.zone), true}}),
        {prim<int64_t>(arrow::timestamp(arrow::TimeUnit::Second, c.zone), {c.seconds})}, 1);
    ASSERT_TRUE(batch.ok());
    const auto rows = list_rows({*batch});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.text);
  }

  // Neither an offset nor a zone of the database, nor a way out of it; its
  // folders are no zones either.
  for (const char* zone : {"Mars/Olympus_Mons", "../../../etc/passwd", "/etc/localtime", "Europe/./Berlin", "+25:00",
                           "Europe", "America/Argentina", "posix", "Etc"}) {
    SCOPED_TRACE(zone);
    auto batch = arrow::RecordBatch::make(
        std::make_shared<arrow::Schema>(std::vector<arrow::Field>{{"t", arrow::timestamp(arrow::TimeUnit::Second, zone), true}}),
        {prim<int64_t>(arrow::timestamp(arrow::TimeUnit::Second, zone), {0})}, 1);
    ASSERT_TRUE(batch.ok());
    const std::vector<arrow::RecordBatchPtr> batches{*batch};
    auto r = record_batches_to_json_list_rows(batches);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), std::string("Parser error: Invalid timezone \"") + zone + "\"");
  }
}

}  // namespace
}  // namespace veltrane
