// Running min, max and null count of text values, in the unsigned byte order
// that Parquet defines for UTF-8 text, for one page or one column chunk.
//
// A new extreme is only a view of the caller's value; `settle()` copies the
// extremes it views into storage of its own, once, before those values go
// (the writer settles at the end of each slice it is handed). So ordered
// data, which sets an extreme on every row, costs one copy per slice, not
// one per row. An extreme longer than the statistics' size limit keeps only
// its first limit + 1 bytes: such a value is left out of the statistics
// anyway, and its prefix orders every value within the limit exactly as the
// whole value would, so a huge text is never copied whole.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "arrow/parquet/file_metadata.hpp"

namespace veltrane::arrow::parquet {

class TextStatistics {
 public:
  TextStatistics() = default;
  TextStatistics(const TextStatistics&) = delete;
  TextStatistics& operator=(const TextStatistics&) = delete;

  // Always inlined, with the comparisons: each value of a page meets them.
  // The max is looked at first: ids and times mostly rise, and a new max
  // needs no look at the min.
  [[gnu::always_inline]] void add(std::string_view value) {
    if (!has_values_) {
      has_values_ = true;
      min_ = max_ = value;
    } else if (compare(value, max_) > 0) {
      max_ = value;
    } else if (compare(value, min_) < 0) {
      min_ = value;
    }
  }
  void add_null() { ++null_count_; }

  // Copies the extremes that still view the caller's values, up to
  // `max_size` + 1 bytes of each.
  void settle(size_t max_size) {
    if (!has_values_) return;
    keep(min_, min_store_, max_size + 1);
    keep(max_, max_store_, max_size + 1);
  }

  // Takes `other`'s values in; both must be settled with `max_size`.
  void merge(const TextStatistics& other, size_t max_size) {
    null_count_ += other.null_count_;
    if (!other.has_values_) return;
    if (!has_values_ || other.min_ < min_) min_ = other.min_;
    if (!has_values_ || other.max_ > max_) max_ = other.max_;
    has_values_ = true;
    settle(max_size);
  }

  void reset() {
    null_count_ = 0;
    has_values_ = false;
    min_ = max_ = std::string_view();
  }

  // Min and max are left out when either is longer than `max_size`. Must be
  // settled with the same `max_size`.
  Statistics build(size_t max_size) const {
    Statistics s;
    s.null_count = null_count_;
    if (has_values_ && min_.size() <= max_size && max_.size() <= max_size) {
      s.min_value = std::string(min_);
      s.max_value = std::string(max_);
    }
    return s;
  }

 private:
  // `view`, cut to `longest` bytes, into `store` unless it already is
  // `store`; assign() reuses the held buffer.
  static void keep(std::string_view& view, std::string& store, size_t longest) {
    if (view.data() == store.data() && view.size() == store.size()) return;
    store.assign(view.substr(0, longest));
    view = store;
  }

  // std::string_view's order (unsigned bytes, then length). Every value
  // meets two comparisons, mostly of short texts, and ordered data (a
  // counter, a timestamp) differs only near the end: the common prefix is
  // compared a word at a time, its last word overlapping the one before.
  [[gnu::always_inline]] static int compare(std::string_view a, std::string_view b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    if (common > 64) {
      if (const int c = std::memcmp(x, y, common)) return c;
    } else if (common >= 8) {
      size_t i = 0;
      for (; i + 8 <= common; i += 8) {
        if (const int c = compare_words<uint64_t>(x + i, y + i)) return c;
      }
      if (i < common) {
        if (const int c = compare_words<uint64_t>(x + common - 8, y + common - 8)) return c;
      }
    } else if (common >= 4) {
      if (const int c = compare_words<uint32_t>(x, y)) return c;
      if (const int c = compare_words<uint32_t>(x + common - 4, y + common - 4)) return c;
    } else {
      for (size_t i = 0; i < common; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
      }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }

  // The order of the words' bytes, first byte most significant.
  template <class Word>
  [[gnu::always_inline]] static int compare_words(const unsigned char* x, const unsigned char* y) {
    Word v, w;
    std::memcpy(&v, x, sizeof v);
    std::memcpy(&w, y, sizeof w);
    if (v == w) return 0;
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(Word) == 8) {
        v = __builtin_bswap64(v);
        w = __builtin_bswap64(w);
      } else {
        v = __builtin_bswap32(v);
        w = __builtin_bswap32(w);
      }
    }
    return v < w ? -1 : 1;
  }

  int64_t null_count_ = 0;
  bool has_values_ = false;
  std::string_view min_;
  std::string_view max_;
  std::string min_store_;
  std::string max_store_;
};

}  // namespace veltrane::arrow::parquet
