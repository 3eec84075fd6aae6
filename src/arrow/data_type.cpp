/*
 * Builds type descriptors, compares them and renders them as text. Types that an id describes
 * completely are shared, one object per id, while a type with parameters or children is a new
 * object on each call, filled in before it leaves as a pointer to const. Two equal types may
 * therefore be different objects, and comparing them takes equals(), not the pointers. Children
 * are known by position, so the order in which a factory stores them is the order debug() relies
 * on.
 */
#include "arrow/data_type.hpp"

namespace veltrane::arrow {

namespace {

// The switch has no default, so a compiler can warn when a new unit is not handled; the return
// after it covers a value outside the enumerators.
const char* unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  return "Second";
}

const char* interval_unit_name(IntervalUnit unit) {
  switch (unit) {
    case IntervalUnit::YearMonth: return "YearMonth";
    case IntervalUnit::DayTime: return "DayTime";
    case IntervalUnit::MonthDayNano: return "MonthDayNano";
  }
  return "YearMonth";
}

// Calls debug() of the field's type, which calls back here for nested types, so the text nests as
// the type does. The type pointer must be set. An Int32 field gives: Field { name: "a", data_type:
// Int32, nullable: true }.
std::string field_debug(const Field& f) {
  return "Field { name: \"" + f.name + "\", data_type: " + f.type->debug() +
         ", nullable: " + (f.nullable ? "true" : "false") + " }";
}

// Each id gets its own function-local static, created on the first call; C++ makes that
// initialisation thread-safe. The returned reference stays valid until static objects are
// destroyed at program exit. Only ids that need no parameters belong here, as nothing is set after
// construction.
template <TypeId id>
const DataTypePtr& shared() {
  static const DataTypePtr instance = std::make_shared<const DataType>(id);
  return instance;
}

}  // namespace

// Gives the kind without its parameters: a timestamp is "timestamp" whatever its unit or timezone.
// Use debug() where those must show. The union is the one case that looks beyond the id.
std::string DataType::name() const {
  switch (id_) {
    case TypeId::Null: return "null";
    case TypeId::Boolean: return "bool";
    case TypeId::Int8: return "int8";
    case TypeId::Int16: return "int16";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt8: return "uint8";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float16: return "halffloat";
    case TypeId::Float32: return "float";
    case TypeId::Float64: return "double";
    case TypeId::Utf8: return "utf8";
    case TypeId::LargeUtf8: return "large_utf8";
    case TypeId::Binary: return "binary";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::FixedSizeBinary: return "fixed_size_binary";
    case TypeId::Date32: return "date32";
    case TypeId::Date64: return "date64";
    case TypeId::Time32: return "time32";
    case TypeId::Time64: return "time64";
    case TypeId::Timestamp: return "timestamp";
    case TypeId::Duration: return "duration";
    case TypeId::Decimal128: return "decimal128";
    case TypeId::List: return "list";
    case TypeId::LargeList: return "large_list";
    case TypeId::FixedSizeList: return "fixed_size_list";
    case TypeId::Struct: return "struct";
    case TypeId::Map: return "map";
    case TypeId::Dictionary: return "dictionary";
    case TypeId::Interval: return "interval";
    case TypeId::Decimal256: return "decimal256";
    case TypeId::Union: return union_mode_ == UnionMode::Dense ? "dense_union" : "sparse_union";
    case TypeId::RunEndEncoded: return "run_end_encoded";
  }
  return "unknown";
}

// The id decides which of the stored parameters are printed. Child access through at() throws
// std::out_of_range when a nested type was built without the children its id calls for.
std::string DataType::debug() const {
  switch (id_) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    // width_ counts bytes here, but elements per list for FixedSizeList below.
    case TypeId::FixedSizeBinary: return "FixedSizeBinary(" + std::to_string(width_) + ")";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::Time32: return std::string("Time32(") + unit_name(unit_) + ")";
    case TypeId::Time64: return std::string("Time64(") + unit_name(unit_) + ")";
    case TypeId::Duration: return std::string("Duration(") + unit_name(unit_) + ")";
    // An empty timezone stands for none: "Timestamp(Second, None)" against "Timestamp(Second,
    // Some("UTC"))".
    case TypeId::Timestamp:
      return std::string("Timestamp(") + unit_name(unit_) + ", " +
             (timezone_.empty() ? "None" : "Some(\"" + timezone_ + "\")") + ")";
    case TypeId::Decimal128: return "Decimal128(" + std::to_string(precision_) + ", " + std::to_string(scale_) + ")";
    case TypeId::List: return "List(" + field_debug(children_.at(0)) + ")";
    case TypeId::LargeList: return "LargeList(" + field_debug(children_.at(0)) + ")";
    case TypeId::FixedSizeList: return "FixedSizeList(" + field_debug(children_.at(0)) + ", " + std::to_string(width_) + ")";
    case TypeId::Struct: {
      std::string out = "Struct([";
      for (size_t i = 0; i < children_.size(); ++i) out += (i ? ", " : "") + field_debug(children_[i]);
      return out + "])";
    }
    // The single child is the entries struct. The closing false is constant text that no stored
    // parameter feeds.
    case TypeId::Map: return "Map(" + field_debug(children_.at(0)) + ", false)";
    // Prints the two child types bare, as in "Dictionary(Int32, Utf8)", leaving out the fields'
    // names and nullability.
    case TypeId::Dictionary: return "Dictionary(" + children_.at(0).type->debug() + ", " + children_.at(1).type->debug() + ")";
    case TypeId::Interval: return std::string("Interval(") + interval_unit_name(interval_unit_) + ")";
    case TypeId::Decimal256: return "Decimal256(" + std::to_string(precision_) + ", " + std::to_string(scale_) + ")";
    case TypeId::Union: {
      std::string out = "Union([";
      for (size_t i = 0; i < children_.size(); ++i) {
        // The bounds check keeps a child that has no type code from reading past the vector; it is
        // shown with code 0.
        const int code = i < type_codes_.size() ? type_codes_[i] : 0;
        out += (i ? ", " : "") + std::string("(") + std::to_string(code) + ", " + field_debug(children_[i]) + ")";
      }
      return out + "], " + (union_mode_ == UnionMode::Dense ? "Dense" : "Sparse") + ")";
    }
    case TypeId::RunEndEncoded:
      return "RunEndEncoded(" + field_debug(children_.at(0)) + ", " + field_debug(children_.at(1)) + ")";
  }
  return "Unknown";
}

// Compares every parameter whatever the id. That works because the factories set only what their
// type uses, so the rest hold equal defaults on both sides. A parameter added to the class must be
// added here too, or types that differ in it would compare equal.
bool DataType::equals(const DataType& other) const {
  if (id_ != other.id_ || unit_ != other.unit_ || timezone_ != other.timezone_ || precision_ != other.precision_ ||
      scale_ != other.scale_ || width_ != other.width_ || interval_unit_ != other.interval_unit_ ||
      union_mode_ != other.union_mode_ || type_codes_ != other.type_codes_ ||
      children_.size() != other.children_.size())
    return false;
  // The sizes were found equal above, so indexing the other side stays in range. Children are
  // matched by position: the same fields in another order make a different type.
  for (size_t i = 0; i < children_.size(); ++i)
    if (!children_[i].equals(other.children_[i])) return false;
  return true;
}

const DataTypePtr& null_type() { return shared<TypeId::Null>(); }
const DataTypePtr& boolean() { return shared<TypeId::Boolean>(); }
const DataTypePtr& int8() { return shared<TypeId::Int8>(); }
const DataTypePtr& int16() { return shared<TypeId::Int16>(); }
const DataTypePtr& int32() { return shared<TypeId::Int32>(); }
const DataTypePtr& int64() { return shared<TypeId::Int64>(); }
const DataTypePtr& uint8() { return shared<TypeId::UInt8>(); }
const DataTypePtr& uint16() { return shared<TypeId::UInt16>(); }
const DataTypePtr& uint32() { return shared<TypeId::UInt32>(); }
const DataTypePtr& uint64() { return shared<TypeId::UInt64>(); }
const DataTypePtr& float16() { return shared<TypeId::Float16>(); }
const DataTypePtr& float32() { return shared<TypeId::Float32>(); }
const DataTypePtr& float64() { return shared<TypeId::Float64>(); }
const DataTypePtr& utf8() { return shared<TypeId::Utf8>(); }
const DataTypePtr& large_utf8() { return shared<TypeId::LargeUtf8>(); }
const DataTypePtr& binary() { return shared<TypeId::Binary>(); }
const DataTypePtr& large_binary() { return shared<TypeId::LargeBinary>(); }
const DataTypePtr& date32() { return shared<TypeId::Date32>(); }
const DataTypePtr& date64() { return shared<TypeId::Date64>(); }

// The object is made non-const so that the width can be set, and becomes const through the
// returned pointer. The other factories that set parameters after construction work the same way.
DataTypePtr fixed_size_binary(int32_t width) {
  auto t = std::make_shared<DataType>(TypeId::FixedSizeBinary);
  t->width_ = width;
  return t;
}

DataTypePtr with_unit(TypeId id, TimeUnit unit) {
  auto t = std::make_shared<DataType>(id);
  t->unit_ = unit;
  return t;
}

// Arrow pairs Time32 with seconds or milliseconds and Time64 with microseconds or nanoseconds. The
// unit is stored as given, so choosing a fitting one is up to the caller.
DataTypePtr time32(TimeUnit unit) { return with_unit(TypeId::Time32, unit); }
DataTypePtr time64(TimeUnit unit) { return with_unit(TypeId::Time64, unit); }
DataTypePtr duration(TimeUnit unit) { return with_unit(TypeId::Duration, unit); }

// The timezone is kept and compared as text, so "UTC" and "+00:00" make different types.
DataTypePtr timestamp(TimeUnit unit, std::string timezone) {
  auto t = std::make_shared<DataType>(TypeId::Timestamp);
  t->unit_ = unit;
  t->timezone_ = std::move(timezone);
  return t;
}

// The scale is the number of digits after the decimal point: with precision 5 and scale 2, the
// unscaled value 12345 stands for 123.45.
DataTypePtr with_precision(TypeId id, int32_t precision, int32_t scale) {
  auto t = std::make_shared<DataType>(id);
  t->precision_ = precision;
  t->scale_ = scale;
  return t;
}

DataTypePtr decimal128(int32_t precision, int32_t scale) { return with_precision(TypeId::Decimal128, precision, scale); }

// Nothing is set after construction, so the object can be const from the start. Whether elements
// may be null is part of the item field.
DataTypePtr list(Field item) { return std::make_shared<const DataType>(TypeId::List, std::vector<Field>{std::move(item)}); }

DataTypePtr large_list(Field item) {
  return std::make_shared<const DataType>(TypeId::LargeList, std::vector<Field>{std::move(item)});
}

// The size is a number of elements, and FixedSizeListArray multiplies by it to find an element:
// with size 3, list 2 starts at child index 6.
DataTypePtr fixed_size_list(Field item, int32_t size) {
  auto t = std::make_shared<DataType>(TypeId::FixedSizeList, std::vector<Field>{std::move(item)});
  t->width_ = size;
  return t;
}

DataTypePtr struct_(std::vector<Field> fields) { return std::make_shared<const DataType>(TypeId::Struct, std::move(fields)); }

// Wraps key and value in a struct that becomes the map's only child, as debug() and the list
// layout of map arrays expect. Keys and entries are marked non-nullable; only the value's
// nullability is the caller's choice.
DataTypePtr map(DataTypePtr key, DataTypePtr value, bool value_nullable) {
  Field entries{"entries", struct_({{"key", std::move(key), false}, {"value", std::move(value), value_nullable}}), false};
  return std::make_shared<const DataType>(TypeId::Map, std::vector<Field>{std::move(entries)});
}

// The index type must come first and the value type second, since debug() tells them apart by
// position alone.
DataTypePtr dictionary(DataTypePtr index, DataTypePtr value) {
  return std::make_shared<const DataType>(TypeId::Dictionary,
                                          std::vector<Field>{{"index", std::move(index)}, {"value", std::move(value)}});
}

// The unit also settles the element layout: YearMonth goes with int32_t months, the other two with
// IntervalDayTime and IntervalMonthDayNano.
DataTypePtr interval(IntervalUnit unit) {
  auto t = std::make_shared<DataType>(TypeId::Interval);
  t->interval_unit_ = unit;
  return t;
}

DataTypePtr decimal256(int32_t precision, int32_t scale) { return with_precision(TypeId::Decimal256, precision, scale); }

// type_codes[i] belongs to fields[i], so both lists should have the same length. Codes need not
// match positions: with codes 5 and 7, a type id of 7 selects the second field.
DataTypePtr union_(std::vector<Field> fields, std::vector<int8_t> type_codes, UnionMode mode) {
  auto t = std::make_shared<DataType>(TypeId::Union, std::move(fields));
  t->type_codes_ = std::move(type_codes);
  t->union_mode_ = mode;
  return t;
}

// Run ends are marked non-nullable, so nulls can come only from the values. Ends 2 and 5 with
// values x and y stand for x, x, y, y, y.
DataTypePtr run_end_encoded(DataTypePtr run_ends, DataTypePtr values) {
  return std::make_shared<const DataType>(
      TypeId::RunEndEncoded, std::vector<Field>{{"run_ends", std::move(run_ends), false}, {"values", std::move(values)}});
}

}  // namespace veltrane::arrow
