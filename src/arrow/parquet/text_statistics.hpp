// Running min, max and null count of text values, in the unsigned byte order
// that Parquet defines for UTF-8 text, for one page or one column chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arrow/parquet/file_metadata.hpp"

namespace veltrane::arrow::parquet {

class TextStatistics {
 public:
  void add(std::string_view value) {
    // std::string_view compares as unsigned bytes (char_traits<char>).
    // assign() reuses the held buffer: ordered data sets a new extreme per row.
    if (!min_) {
      min_.emplace(value);
    } else if (value < *min_) {
      min_->assign(value);
    }
    if (!max_) {
      max_.emplace(value);
    } else if (value > *max_) {
      max_->assign(value);
    }
  }
  void add_null() { ++null_count_; }
  void merge(const TextStatistics& other) {
    null_count_ += other.null_count_;
    if (other.min_ && (!min_ || *other.min_ < *min_)) min_ = other.min_;
    if (other.max_ && (!max_ || *other.max_ > *max_)) max_ = other.max_;
  }

  // Min and max are left out when either is longer than `max_size`.
  Statistics build(size_t max_size) const {
    Statistics s;
    s.null_count = null_count_;
    if (min_ && min_->size() <= max_size && max_->size() <= max_size) {
      s.min_value = min_;
      s.max_value = max_;
    }
    return s;
  }

 private:
  int64_t null_count_ = 0;
  std::optional<std::string> min_;
  std::optional<std::string> max_;
};

}  // namespace veltrane::arrow::parquet
