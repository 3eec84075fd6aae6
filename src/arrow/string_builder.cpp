#include "arrow/string_builder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace veltrane::arrow {

StringBuilder::StringBuilder() { offsets_.push_back(0); }

void StringBuilder::reserve(size_t rows, size_t bytes) {
  offsets_.reserve(offsets_.size() + rows);
  if (size_ + bytes + kSlack > capacity_) grow_to(size_ + bytes);
}

void StringBuilder::grow_to(size_t bytes) {
  const size_t capacity = std::min(bytes, kMaxData) + kSlack;
  if (capacity <= capacity_) return;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void StringBuilder::append_slow(std::string_view value) {
  if (overflowed_ || size_ + value.size() > kMaxData) {
    // Keep counting elements so the error reports the real size; the text
    // itself is dropped, the array will not be built.
    overflowed_ = true;
    return;
  }
  // Doubling: a builder without a reserve grows a few times, not per value.
  grow_to(std::max(size_ + value.size(), 2 * size_));
  if (!value.empty()) std::memcpy(data_.get() + size_, value.data(), value.size());
  size_ += value.size();
}

void StringBuilder::set_validity(bool valid) {
  const auto i = static_cast<size_t>(length());
  if ((i & 7) == 0) validity_.push_back(0);
  if (valid) validity_[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

void StringBuilder::append_null() {
  if (null_count_ == 0) {
    // The first null: every element before it was valid.
    const auto before = static_cast<size_t>(length());
    validity_.assign((before + 7) / 8, 0xFF);
    if (before & 7) validity_.back() = static_cast<uint8_t>((1u << (before & 7)) - 1);
  }
  set_validity(false);
  ++null_count_;
  offsets_.push_back(overflowed_ ? 0 : static_cast<int32_t>(size_));
}

Result<std::shared_ptr<StringArray>> StringBuilder::finish() {
  const int64_t n = length();
  const bool overflowed = overflowed_;
  auto offsets = std::move(offsets_);
  std::shared_ptr<const char[]> data(std::move(data_));
  const size_t size = std::exchange(size_, 0);
  capacity_ = 0;
  auto validity = std::move(validity_);
  const int64_t nulls = null_count_;
  offsets_ = {0};
  validity_.clear();
  null_count_ = 0;
  overflowed_ = false;

  if (overflowed) {
    return Error(ArrowError{"OffsetOverflowError", "Offset overflow error: a Utf8 array holds at most " +
                                                      std::to_string(kMaxData) + " bytes of text (" +
                                                      std::to_string(n) + " elements appended)"});
  }
  if (nulls == 0) validity.clear();
  const std::string_view bytes(data.get(), size);
  return std::make_shared<StringArray>(n, nulls, std::move(validity), std::move(offsets), std::move(data), bytes);
}

}  // namespace veltrane::arrow
