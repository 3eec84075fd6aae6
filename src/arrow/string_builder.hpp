// Builds a StringArray element by element. The offsets of a Utf8 array are
// 32-bit, so more than 2^31-1 bytes of text in one array is refused when the
// array is finished, as Arrow refuses it. The validity bitmap is only built
// from the first null on: most columns have none, and an array without
// nulls keeps no bitmap anyway.
#pragma once

#include <cstdint>
#include <cstring>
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
  void append(std::string_view value) { append(value, value.size()); }
  // The same, where `readable` bytes (at least the value's size) may be
  // read from the value's start: a short value is then copied 16 bytes at
  // once, which costs less than a library call. Always inlined: as a call,
  // its entry and exit cost a wide row's short cell more than the copy.
  [[gnu::always_inline]] void append(std::string_view value, size_t readable) {
    const size_t n = value.size();
    if (n + kSlack <= capacity_ - size_) {
      char* out = data_.get() + size_;
      if (n <= kSlack && readable >= kSlack) {
        std::memcpy(out, value.data(), kSlack);
      } else if (n > 0) {
        std::memcpy(out, value.data(), n);
      }
      size_ += n;
    } else {
      append_slow(value);
    }
    if (null_count_ > 0) set_validity(true);
    offsets_.push_back(overflowed_ ? 0 : static_cast<int32_t>(size_));
  }
  void append_null();
  void append_optional(const std::optional<std::string>& value) {
    if (value) append(*value); else append_null();
  }

  int64_t length() const { return static_cast<int64_t>(offsets_.size()) - 1; }
  // Bytes of text appended so far.
  size_t data_bytes() const { return size_; }

  // The array of everything appended so far; the builder starts over empty.
  Result<std::shared_ptr<StringArray>> finish();

 private:
  static constexpr size_t kMaxData = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  // The room a short value's fixed-size copy may write past its end; the
  // buffer keeps it spare behind the text.
  static constexpr size_t kSlack = 16;

  // Grows the buffer for `value`, or marks the builder overflowed.
  void append_slow(std::string_view value);
  void grow_to(size_t bytes);
  void set_validity(bool valid);

  std::vector<int32_t> offsets_;
  // The text, of `capacity_` bytes of which `size_` are used; never more
  // than kMaxData + kSlack.
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<uint8_t> validity_;
  int64_t null_count_ = 0;
  bool overflowed_ = false;
};

}  // namespace veltrane::arrow
