// Logical types of the columnar module. A type is shared and immutable, so
// arrays, fields and schemas can hold the same instance; equality compares the
// type's description, not the pointer. Nested types (list, struct, map,
// dictionary) hold their children as fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::arrow {

// The types some array of this module implements; a new array kind adds its
// id here.
enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,          // IEEE half precision, held as its 16 bits
  Float32,
  Float64,
  Utf8,             // variable-length UTF-8 text, 32-bit offsets
  LargeUtf8,        // the same, 64-bit offsets
  Binary,           // variable-length bytes, 32-bit offsets
  LargeBinary,      // the same, 64-bit offsets
  FixedSizeBinary,  // `width` bytes per value
  Date32,           // days since 1970-01-01
  Date64,           // milliseconds since 1970-01-01
  Time32,           // time of day in seconds or milliseconds (`unit`)
  Time64,           // time of day in microseconds or nanoseconds (`unit`)
  Timestamp,        // signed count of `unit`s since 1970-01-01T00:00:00, with an optional time zone
  Duration,         // signed count of `unit`s
  Decimal128,       // 128-bit unscaled integer with a precision and a scale
  List,             // one child: the item field; 32-bit offsets
  LargeList,        // the same, 64-bit offsets
  FixedSizeList,    // one child: the item field; `width` items per value
  Struct,      // the child fields
  Map,         // one child: the non-null "entries" struct of "key" and "value"
  Dictionary,  // two children: the index type and the value type
  Interval,       // a calendar interval in the parts `interval_unit` names
  Decimal256,     // 256-bit unscaled integer with a precision and a scale
  Union,          // one child per member, each with its type code; sparse or dense
  RunEndEncoded,  // two children: "run_ends" (Int16, Int32 or Int64) and "values"
};

enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : uint8_t { Sparse, Dense };

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

class DataType;
using DataTypePtr = std::shared_ptr<const DataType>;

struct Field {
  std::string name;
  DataTypePtr type;
  bool nullable = true;

  bool equals(const Field& other) const;
};

class DataType {
 public:
  explicit DataType(TypeId id) : id_(id) {}
  DataType(TypeId id, std::vector<Field> children) : id_(id), children_(std::move(children)) {}

  TypeId id() const { return id_; }
  // Arrow's lowercase name of the type ("utf8", "int32", "timestamp").
  std::string name() const;
  // Arrow's debug notation: the type's name, then its parameters in
  // parentheses ("Utf8", "Timestamp(Millisecond, None)", "Dictionary(Int32, Utf8)").
  std::string debug() const;

  bool equals(const DataType& other) const;

  const std::vector<Field>& children() const { return children_; }
  // Time32, Time64, Timestamp, Duration.
  TimeUnit unit() const { return unit_; }
  const std::string& timezone() const { return timezone_; }  // empty: none
  // Decimal128.
  int32_t precision() const { return precision_; }
  int32_t scale() const { return scale_; }
  // FixedSizeBinary: bytes per value; FixedSizeList: items per value.
  int32_t width() const { return width_; }
  IntervalUnit interval_unit() const { return interval_unit_; }
  // Union: the mode and the type code of each child, in child order.
  UnionMode union_mode() const { return union_mode_; }
  const std::vector<int8_t>& type_codes() const { return type_codes_; }

 private:
  friend DataTypePtr with_unit(TypeId, TimeUnit);
  friend DataTypePtr timestamp(TimeUnit, std::string);
  friend DataTypePtr with_precision(TypeId, int32_t, int32_t);
  friend DataTypePtr fixed_size_binary(int32_t);
  friend DataTypePtr fixed_size_list(Field, int32_t);
  friend DataTypePtr interval(IntervalUnit);
  friend DataTypePtr union_(std::vector<Field>, std::vector<int8_t>, UnionMode);

  TypeId id_;
  std::vector<Field> children_;
  TimeUnit unit_ = TimeUnit::Second;
  std::string timezone_;
  int32_t precision_ = 0;
  int32_t scale_ = 0;
  int32_t width_ = 0;
  IntervalUnit interval_unit_ = IntervalUnit::YearMonth;
  UnionMode union_mode_ = UnionMode::Sparse;
  std::vector<int8_t> type_codes_;
};

inline bool Field::equals(const Field& other) const {
  return name == other.name && nullable == other.nullable && type->equals(*other.type);
}

// Shared instances of the types without parameters.
const DataTypePtr& null_type();
const DataTypePtr& boolean();
const DataTypePtr& int8();
const DataTypePtr& int16();
const DataTypePtr& int32();
const DataTypePtr& int64();
const DataTypePtr& uint8();
const DataTypePtr& uint16();
const DataTypePtr& uint32();
const DataTypePtr& uint64();
const DataTypePtr& float16();
const DataTypePtr& float32();
const DataTypePtr& float64();
const DataTypePtr& utf8();
const DataTypePtr& large_utf8();
const DataTypePtr& binary();
const DataTypePtr& large_binary();
const DataTypePtr& date32();
const DataTypePtr& date64();

DataTypePtr fixed_size_binary(int32_t width);
// Time32 takes seconds or milliseconds, Time64 microseconds or nanoseconds.
DataTypePtr time32(TimeUnit unit);
DataTypePtr time64(TimeUnit unit);
DataTypePtr timestamp(TimeUnit unit, std::string timezone = {});
DataTypePtr duration(TimeUnit unit);
DataTypePtr decimal128(int32_t precision, int32_t scale);
DataTypePtr list(Field item);
DataTypePtr large_list(Field item);
DataTypePtr fixed_size_list(Field item, int32_t size);
DataTypePtr struct_(std::vector<Field> fields);
// Entries are a non-null struct of a non-null "key" and a "value".
DataTypePtr map(DataTypePtr key, DataTypePtr value, bool value_nullable = true);
DataTypePtr dictionary(DataTypePtr index, DataTypePtr value);
DataTypePtr interval(IntervalUnit unit);
DataTypePtr decimal256(int32_t precision, int32_t scale);
// `type_codes` holds one code per field.
DataTypePtr union_(std::vector<Field> fields, std::vector<int8_t> type_codes, UnionMode mode);
DataTypePtr run_end_encoded(DataTypePtr run_ends, DataTypePtr values);

inline bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }

}  // namespace veltrane::arrow
