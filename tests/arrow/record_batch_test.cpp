// The columnar module: text arrays with validity, and the checks a record
// batch makes of its columns.
#include <gtest/gtest.h>

#include "arrow/record_batch.hpp"
#include "arrow/string_builder.hpp"

namespace veltrane::arrow {
namespace {

// Builds nullable text columns and compares their Arrow layout, the checks a record batch makes
// and schema lookup with exact expected values. This helper feeds a list of optionals through a
// builder, nullopt becoming a null, and throws if the builder reports an error, so a test never
// goes on with a failed array. The batch cases pair its columns with schemas from schema_of and
// expect either acceptance or one precise error text.
std::shared_ptr<StringArray> texts(const std::vector<std::optional<std::string>>& values) {
  StringBuilder builder;
  builder.reserve(values.size());
  for (const auto& v : values) builder.append_optional(v);
  auto array = builder.finish();
  if (!array) throw std::runtime_error(array.error().display());
  return *array;
}

SchemaPtr schema_of(std::vector<Field> fields) { return std::make_shared<const Schema>(std::move(fields)); }

TEST(StringArray, KeepsNullApartFromEmptyTextInArrowLayout) {
  auto array = texts({"a", std::nullopt, "", "çé", std::nullopt, "z", "1", "2", "3"});
  EXPECT_EQ(array->length(), 9);
  EXPECT_EQ(array->null_count(), 2);
  // Nine elements need ten offsets: element i spans offsets i to i+1. The nulls at 1 and 4 and the
  // empty text at 2 all have zero width, so only the bitmap tells them apart. "çé" is four bytes
  // in UTF-8, hence the step from 1 to 5.
  EXPECT_EQ(array->value_offsets(), (std::vector<int32_t>{0, 1, 1, 1, 5, 5, 6, 7, 8, 9}));
  EXPECT_EQ(array->value_data(), "açéz123");
  // Bit i set when element i is valid, least significant bit first.
  EXPECT_EQ(array->validity_bitmap(), (std::vector<uint8_t>{0b11101101, 0b1}));
  EXPECT_TRUE(array->is_null(1));
  EXPECT_TRUE(array->is_valid(2));
  EXPECT_EQ(array->value(2), "");
  EXPECT_EQ(array->value(3), "çé");
  EXPECT_EQ(array->type()->name(), "utf8");

  auto no_nulls = texts({"x", "y"});
  // Without a null there is no bitmap at all, so is_valid has to read an empty one as all valid.
  EXPECT_TRUE(no_nulls->validity_bitmap().empty());
  EXPECT_TRUE(no_nulls->is_valid(1));
}

// The bitmap starts at the first null: the elements before it, however
// many and wherever the byte boundary falls, read as valid.
TEST(StringArray, FirstNullAtAnyPositionKeepsTheValuesBefore) {
  // The positions sit at and around byte boundaries; 0 puts the null before any value, and 1023 is
  // the last bit of byte 127.
  for (const size_t first_null : {0, 1, 7, 8, 9, 15, 16, 17, 1023}) {
    std::vector<std::optional<std::string>> values(first_null, "v");
    values.push_back(std::nullopt);
    // More elements follow the first null, so bits set after the bitmap begins are checked too.
    values.insert(values.end(), {"w", std::nullopt, "x"});
    const auto array = texts(values);
    ASSERT_EQ(array->null_count(), 2) << first_null;
    // Rounds up to whole bytes: a first null at 7 gives 11 elements and (11 + 7) / 8 = 2 bytes.
    EXPECT_EQ(array->validity_bitmap().size(), (values.size() + 7) / 8) << first_null;
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(array->is_valid(static_cast<int64_t>(i)), values[i].has_value()) << first_null << ", element " << i;
    }
    EXPECT_EQ(array->value(static_cast<int64_t>(first_null) + 3), "x") << first_null;
  }
}

TEST(StringArray, BuilderStartsOverAfterFinish) {
  StringBuilder builder;
  builder.append("one");
  builder.append_null();
  ASSERT_TRUE(builder.finish());
  // Anything left from the first array would show below as a length of 3 or a null count of 1.
  builder.append("two");
  auto second = builder.finish();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->length(), 1);
  EXPECT_EQ((*second)->null_count(), 0);
  EXPECT_EQ((*second)->value(0), "two");
}

TEST(RecordBatch, ChecksColumnsAgainstTheSchema) {
  const auto two = schema_of({{"a", utf8(), true}, {"b", utf8(), true}});
  const auto strict = schema_of({{"a", utf8(), false}});
  struct Case {
    const char* what;
    SchemaPtr schema;
    std::vector<ArrayPtr> columns;
    // nullopt leaves the row count to be taken from the columns.
    std::optional<int64_t> rows;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"matching", two, {texts({"1", "2"}), texts({std::nullopt, "x"})}, 2, nullptr},
      {"row count from the columns", two, {texts({"1"}), texts({"2"})}, std::nullopt, nullptr},
      {"no columns, rows given", schema_of({}), {}, 5, nullptr},
      {"too few columns", two, {texts({"1"})}, 1,
       "Invalid argument error: number of columns(1) must match number of fields(2) in schema"},
      {"length differs", two, {texts({"1", "2"}), texts({"x"})}, 2,
       "Invalid argument error: all columns in a record batch must have the specified row count, column 'b' "
       "has 1 rows, expected 2"},
      {"row count differs", two, {texts({"1"}), texts({"x"})}, 3,
       "Invalid argument error: all columns in a record batch must have the specified row count, column 'a' "
       "has 1 rows, expected 3"},
      {"no columns, no count", schema_of({}), {}, std::nullopt,
       "Invalid argument error: must either specify a row count or at least one column"},
      {"null in a non-nullable field", strict, {texts({std::nullopt})}, 1,
       "Invalid argument error: column 'a' is declared as non-nullable but contains null values"},
      {"missing array", two, {texts({"1"}), nullptr}, 1, "Invalid argument error: column 'b' is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto batch = RecordBatch::make(c.schema, c.columns, c.rows);
    if (!c.error) {
      ASSERT_TRUE(batch) << batch.error().display();
      EXPECT_EQ((*batch)->num_columns(), c.columns.size());
      // Compares pointers: the batch must share the caller's schema object, not hold an equal
      // copy.
      EXPECT_EQ((*batch)->schema().get(), c.schema.get());
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().kind(), Error::Kind::ArrowError);
      EXPECT_EQ(batch.error().display(), c.error);
    }
  }
  // With no columns to measure, the given count is the only source of num_rows.
  auto empty = RecordBatch::make(schema_of({}), {}, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 5);
}

TEST(Schema, FindsFieldsAndComparesByValue) {
  Schema a({{"x", utf8(), true}, {"y", utf8(), false}});
  Schema b({{"x", utf8(), true}, {"y", utf8(), false}});
  // Differs from the others only in whether y is nullable, so equals must compare that flag as
  // well.
  Schema c({{"x", utf8(), true}, {"y", utf8(), true}});
  EXPECT_EQ(a.field_index("y"), 1u);
  EXPECT_EQ(a.field_index("z"), std::nullopt);
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
}

}  // namespace
}  // namespace veltrane::arrow
