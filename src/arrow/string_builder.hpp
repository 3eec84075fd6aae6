// Builds a StringArray element by element. The offsets of a Utf8 array are
// 32-bit, so more than 2^31-1 bytes of text in one array is refused when the
// array is finished, as Arrow refuses it. The validity bitmap is only built
// from the first null on: most columns have none, and an array without
// nulls keeps no bitmap anyway.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array.hpp"
#include "core/result.hpp"

namespace veltrane::arrow {

class StringBuilder {
 public:
  StringBuilder();

  // Room for `rows` more elements and `bytes` more bytes of text.
  void reserve(size_t rows, size_t bytes = 0);

  // Inline: a wide result appends every cell of every row.
  void append(std::string_view value) {
    if (overflowed_ || data_.size() + value.size() > kMaxData) {
      // Keep counting elements so the error reports the real size; the text
      // itself is dropped, the array will not be built.
      overflowed_ = true;
    } else {
      data_.append(value);
    }
    if (null_count_ > 0) set_validity(true);
    offsets_.push_back(overflowed_ ? 0 : static_cast<int32_t>(data_.size()));
  }
  void append_null();
  void append_optional(const std::optional<std::string>& value) {
    if (value) append(*value); else append_null();
  }

  int64_t length() const { return static_cast<int64_t>(offsets_.size()) - 1; }
  // Bytes of text appended so far.
  size_t data_bytes() const { return data_.size(); }

  // The array of everything appended so far; the builder starts over empty.
  Result<std::shared_ptr<StringArray>> finish();

 private:
  static constexpr size_t kMaxData = static_cast<size_t>(std::numeric_limits<int32_t>::max());

  void set_validity(bool valid);

  std::vector<int32_t> offsets_;
  std::string data_;
  std::vector<uint8_t> validity_;
  int64_t null_count_ = 0;
  bool overflowed_ = false;
};

}  // namespace veltrane::arrow
