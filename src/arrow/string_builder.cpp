#include "arrow/string_builder.hpp"

namespace veltrane::arrow {

StringBuilder::StringBuilder() { offsets_.push_back(0); }

void StringBuilder::reserve(size_t rows, size_t bytes) {
  offsets_.reserve(offsets_.size() + rows);
  data_.reserve(data_.size() + bytes);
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
  offsets_.push_back(overflowed_ ? 0 : static_cast<int32_t>(data_.size()));
}

Result<std::shared_ptr<StringArray>> StringBuilder::finish() {
  const int64_t n = length();
  const bool overflowed = overflowed_;
  auto offsets = std::move(offsets_);
  auto data = std::move(data_);
  auto validity = std::move(validity_);
  const int64_t nulls = null_count_;
  offsets_ = {0};
  data_.clear();
  validity_.clear();
  null_count_ = 0;
  overflowed_ = false;

  if (overflowed) {
    return Error(ArrowError{"OffsetOverflowError", "Offset overflow error: a Utf8 array holds at most " +
                                                      std::to_string(kMaxData) + " bytes of text (" +
                                                      std::to_string(n) + " elements appended)"});
  }
  if (nulls == 0) validity.clear();
  return std::make_shared<StringArray>(n, nulls, std::move(validity), std::move(offsets), std::move(data));
}

}  // namespace veltrane::arrow
