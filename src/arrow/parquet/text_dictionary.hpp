// The dictionary of a text column chunk: distinct values numbered in the
// order they first appear. The values live in one arena that already is the
// dictionary page's PLAIN body (a 4-byte little-endian length before each
// value), so finishing the chunk copies nothing; lookups go through an
// open-addressing table of (hash tag, index) slots, which costs no node
// allocation per value and probes adjacent memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::arrow::parquet {

class TextDictionary {
 public:
  // The index of `value`, added when new and the body stays within
  // `body_limit` bytes; nothing when it is new and would not fit.
  std::optional<uint32_t> index_of(std::string_view value, size_t body_limit);

  std::string_view value(uint32_t index) const {
    const Entry& e = entries_[index];
    return std::string_view(body_).substr(e.offset, e.size);
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The dictionary page's body.
  const std::string& body() const { return body_; }
  // Empties the dictionary and keeps its memory for the next chunk.
  void clear();
  // Room for `values` distinct values before the table grows.
  void reserve(size_t values);

 private:
  struct Entry {
    uint32_t offset;  // of the value's bytes in `body_`
    uint32_t size;
  };
  struct Slot {
    uint32_t tag;    // the hash's high bits, checked before the bytes
    uint32_t index;  // entry index + 1; 0 marks an empty slot
  };

  static uint64_t hash(std::string_view value);
  void grow();
  // The table at `slots` slots (a power of two) with every entry in it.
  void rehash(size_t slots);

  std::string body_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // a power of two, at most half full
};

}  // namespace veltrane::arrow::parquet
