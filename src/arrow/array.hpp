// Immutable arrays with a validity bitmap, laid out as Arrow lays them out:
// bit i of the bitmap (least significant bit first) is set when element i holds
// a value. An array without nulls keeps no bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/data_type.hpp"

namespace veltrane::arrow {

class Array {
 public:
  virtual ~Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  bool is_valid(int64_t i) const {
    return validity_.empty() || ((validity_[static_cast<size_t>(i >> 3)] >> (i & 7)) & 1) != 0;
  }
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Empty when the array has no nulls.
  const std::vector<uint8_t>& validity_bitmap() const { return validity_; }

 protected:
  Array(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity)
      : type_(std::move(type)), length_(length), null_count_(null_count), validity_(std::move(validity)) {}

 private:
  DataTypePtr type_;
  int64_t length_;
  int64_t null_count_;
  std::vector<uint8_t> validity_;
};

using ArrayPtr = std::shared_ptr<const Array>;

// Every element null.
class NullArray final : public Array {
 public:
  explicit NullArray(int64_t length)
      : Array(null_type(), length, length, std::vector<uint8_t>(static_cast<size_t>((length + 7) / 8), 0)) {}
};

// Booleans, one bit each (least significant bit first), as the validity bitmap.
class BooleanArray final : public Array {
 public:
  BooleanArray(int64_t length, int64_t null_count, std::vector<uint8_t> validity, std::vector<uint8_t> bits)
      : Array(boolean(), length, null_count, std::move(validity)), bits_(std::move(bits)) {}
  bool value(int64_t i) const { return ((bits_[static_cast<size_t>(i >> 3)] >> (i & 7)) & 1) != 0; }

 private:
  std::vector<uint8_t> bits_;
};

// The parts of the two interval units that have more than one.
struct IntervalDayTime {
  int32_t days = 0;
  int32_t milliseconds = 0;
};
struct IntervalMonthDayNano {
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanoseconds = 0;
};

// A signed 256-bit integer in two's complement, least significant limb first.
struct Int256 {
  uint64_t limbs[4] = {0, 0, 0, 0};
};

// Fixed-width values; the type says which: integers, Float16 (uint16_t bits),
// floats, Date32 and Time32 (int32_t), Date64, Time64, Timestamp and Duration
// (int64_t), Decimal128 (__int128 unscaled values), Decimal256 (Int256) and
// intervals (int32_t months, IntervalDayTime, IntervalMonthDayNano).
template <class T>
class PrimitiveArray final : public Array {
 public:
  PrimitiveArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
                 std::vector<T> values)
      : Array(std::move(type), length, null_count, std::move(validity)), values_(std::move(values)) {}
  T value(int64_t i) const { return values_[static_cast<size_t>(i)]; }
  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
};

// Variable-length values: element i is data[offsets[i], offsets[i+1]). A null
// element has an empty range. 32-bit offsets for Utf8 and Binary, 64-bit ones
// for their large forms; the type says which.
//
// The bytes are the array's own, or a view of a buffer that `owner` keeps
// alive (shared by several arrays), so that a large value read into one
// buffer is not copied again to become an array.
template <class Offset>
class BasicBinaryArray : public Array {
 public:
  BasicBinaryArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
                   std::vector<Offset> offsets, std::string data)
      : Array(std::move(type), length, null_count, std::move(validity)),
        offsets_(std::move(offsets)),
        data_(std::move(data)),
        bytes_(data_) {}
  BasicBinaryArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
                   std::vector<Offset> offsets, std::shared_ptr<const void> owner, std::string_view bytes)
      : Array(std::move(type), length, null_count, std::move(validity)),
        offsets_(std::move(offsets)),
        owner_(std::move(owner)),
        bytes_(bytes) {}

  std::string_view value(int64_t i) const {
    auto begin = offsets_[static_cast<size_t>(i)];
    auto end = offsets_[static_cast<size_t>(i) + 1];
    return bytes_.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  }

  // length() + 1 entries, starting at 0.
  const std::vector<Offset>& value_offsets() const { return offsets_; }
  std::string_view value_data() const { return bytes_; }

 private:
  std::vector<Offset> offsets_;
  std::string data_;
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;  // of `data_` or of the owner's buffer
};

using VarBinaryArray = BasicBinaryArray<int32_t>;
// LargeUtf8 and LargeBinary.
using LargeVarBinaryArray = BasicBinaryArray<int64_t>;

// UTF-8 texts.
class StringArray final : public VarBinaryArray {
 public:
  StringArray(int64_t length, int64_t null_count, std::vector<uint8_t> validity, std::vector<int32_t> offsets,
              std::string data)
      : VarBinaryArray(utf8(), length, null_count, std::move(validity), std::move(offsets), std::move(data)) {}
  StringArray(int64_t length, int64_t null_count, std::vector<uint8_t> validity, std::vector<int32_t> offsets,
              std::shared_ptr<const void> owner, std::string_view bytes)
      : VarBinaryArray(utf8(), length, null_count, std::move(validity), std::move(offsets), std::move(owner),
                       bytes) {}
};

// Bytes.
class BinaryArray final : public VarBinaryArray {
 public:
  BinaryArray(int64_t length, int64_t null_count, std::vector<uint8_t> validity, std::vector<int32_t> offsets,
              std::string data)
      : VarBinaryArray(binary(), length, null_count, std::move(validity), std::move(offsets), std::move(data)) {}
};

// The type's width in bytes per element, back to back (null elements too).
class FixedSizeBinaryArray final : public Array {
 public:
  FixedSizeBinaryArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
                       std::string data)
      : Array(std::move(type), length, null_count, std::move(validity)), data_(std::move(data)) {}
  std::string_view value(int64_t i) const {
    const auto width = static_cast<size_t>(type()->width());
    return std::string_view(data_).substr(static_cast<size_t>(i) * width, width);
  }

 private:
  std::string data_;
};

// Lists (and, with a struct of key and value as its values, maps): element i
// is values[offsets[i], offsets[i+1]). 32-bit offsets for List and Map,
// 64-bit ones for LargeList.
template <class Offset>
class BasicListArray : public Array {
 public:
  BasicListArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
                 std::vector<Offset> offsets, ArrayPtr values)
      : Array(std::move(type), length, null_count, std::move(validity)),
        offsets_(std::move(offsets)),
        values_(std::move(values)) {}
  int64_t value_offset(int64_t i) const { return offsets_[static_cast<size_t>(i)]; }
  int64_t value_length(int64_t i) const {
    return offsets_[static_cast<size_t>(i) + 1] - offsets_[static_cast<size_t>(i)];
  }
  const ArrayPtr& values() const { return values_; }

 private:
  std::vector<Offset> offsets_;
  ArrayPtr values_;
};

using ListArray = BasicListArray<int32_t>;
using LargeListArray = BasicListArray<int64_t>;

// Element i is values[i * size, (i + 1) * size), the size being the type's
// width (null elements take their room too).
class FixedSizeListArray final : public Array {
 public:
  FixedSizeListArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
                     ArrayPtr values)
      : Array(std::move(type), length, null_count, std::move(validity)), values_(std::move(values)) {}
  int64_t value_offset(int64_t i) const { return i * type()->width(); }
  int64_t value_length(int64_t) const { return type()->width(); }
  const ArrayPtr& values() const { return values_; }

 private:
  ArrayPtr values_;
};

// Maps: a list of the non-null entries struct (children "key", "value").
using MapArray = ListArray;

// One child array per field of the struct type, each of the struct's length.
class StructArray final : public Array {
 public:
  StructArray(DataTypePtr type, int64_t length, int64_t null_count, std::vector<uint8_t> validity,
              std::vector<ArrayPtr> children)
      : Array(std::move(type), length, null_count, std::move(validity)), children_(std::move(children)) {}
  const std::vector<ArrayPtr>& children() const { return children_; }

 private:
  std::vector<ArrayPtr> children_;
};

// Dictionary-encoded values: element i is dictionary[indices[i]]; the
// indices' nulls are the array's nulls.
class DictionaryArray final : public Array {
 public:
  DictionaryArray(DataTypePtr type, ArrayPtr indices, ArrayPtr dictionary)
      : Array(std::move(type), indices->length(), indices->null_count(), indices->validity_bitmap()),
        indices_(std::move(indices)),
        dictionary_(std::move(dictionary)) {}
  const ArrayPtr& indices() const { return indices_; }
  const ArrayPtr& dictionary() const { return dictionary_; }

 private:
  ArrayPtr indices_;
  ArrayPtr dictionary_;
};

// Element i is child c's element (sparse: i; dense: offsets[i]), where c is
// the child whose type code is type_ids[i]. Nulls are the children's.
class UnionArray final : public Array {
 public:
  UnionArray(DataTypePtr type, std::vector<int8_t> type_ids, std::vector<int32_t> offsets,
             std::vector<ArrayPtr> children)
      : Array(std::move(type), static_cast<int64_t>(type_ids.size()), 0, {}),
        type_ids_(std::move(type_ids)),
        offsets_(std::move(offsets)),
        children_(std::move(children)) {}
  int8_t type_id(int64_t i) const { return type_ids_[static_cast<size_t>(i)]; }
  // The index into the child: i for a sparse union.
  int64_t value_offset(int64_t i) const { return offsets_.empty() ? i : offsets_[static_cast<size_t>(i)]; }
  const std::vector<ArrayPtr>& children() const { return children_; }

 private:
  std::vector<int8_t> type_ids_;
  std::vector<int32_t> offsets_;
  std::vector<ArrayPtr> children_;
};

// Element i is values[j] for the first run j whose end (exclusive, counted
// in elements) is above i. Nulls are the values'.
class RunEndEncodedArray final : public Array {
 public:
  RunEndEncodedArray(DataTypePtr type, int64_t length, ArrayPtr run_ends, ArrayPtr values)
      : Array(std::move(type), length, 0, {}), run_ends_(std::move(run_ends)), values_(std::move(values)) {}
  const ArrayPtr& run_ends() const { return run_ends_; }
  const ArrayPtr& values() const { return values_; }

 private:
  ArrayPtr run_ends_;
  ArrayPtr values_;
};

}  // namespace veltrane::arrow
