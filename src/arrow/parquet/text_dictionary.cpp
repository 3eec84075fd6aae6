#include "arrow/parquet/text_dictionary.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace veltrane::arrow::parquet {

namespace {

constexpr size_t kInitialSlots = 1024;

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

// Multiply-and-fold over eight bytes at a time: short texts hash in a few
// instructions, and the fold spreads every input bit over the whole word.
uint64_t TextDictionary::hash(std::string_view value) {
  constexpr uint64_t k0 = 0x9E3779B97F4A7C15ULL;
  constexpr uint64_t k1 = 0xC2B2AE3D27D4EB4FULL;
  const char* p = value.data();
  size_t n = value.size();
  uint64_t h = k0 ^ (n * k1);
  while (n >= 16) {
    h = mix(load_word(p) ^ k1, load_word(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mix(load_word(p) ^ k1, h ^ k0);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  if (n > 0) std::memcpy(&tail, p, n);  // an empty view may have no data pointer
  return mix(tail ^ h, k1);
}

std::optional<uint32_t> TextDictionary::index_of(std::string_view value, size_t body_limit) {
  if (slots_.empty()) slots_.assign(kInitialSlots, Slot{0, 0});
  const uint64_t h = hash(value);
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  for (;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index == 0) break;
    if (slot.tag == tag && this->value(slot.index - 1) == value) return slot.index - 1;
  }

  const size_t entry_bytes = 4 + value.size();
  // Offsets are 32-bit, and a page body never reaches 2 GiB anyway.
  const size_t limit = std::min<size_t>(body_limit, std::numeric_limits<int32_t>::max());
  if (body_.size() + entry_bytes > limit) return std::nullopt;
  const auto index = static_cast<uint32_t>(entries_.size());
  const auto length = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) body_.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  entries_.push_back(Entry{static_cast<uint32_t>(body_.size()), length});
  body_.append(value);
  slots_[at] = Slot{tag, index + 1};
  if (entries_.size() * 2 > slots_.size()) grow();
  return index;
}

void TextDictionary::grow() { rehash(slots_.size() * 2); }

void TextDictionary::rehash(size_t size) {
  std::vector<Slot> slots(size, Slot{0, 0});
  const size_t mask = slots.size() - 1;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const uint64_t h = hash(value(i));
    size_t at = static_cast<size_t>(h) & mask;
    while (slots[at].index != 0) at = (at + 1) & mask;
    slots[at] = Slot{static_cast<uint32_t>(h >> 32), i + 1};
  }
  slots_ = std::move(slots);
}

void TextDictionary::reserve(size_t values) {
  size_t slots = kInitialSlots;
  while (slots < 2 * values) slots *= 2;
  if (slots <= slots_.size()) return;
  entries_.reserve(values);
  rehash(slots);
}

void TextDictionary::clear() {
  // A column written plain clears an empty dictionary at every chunk.
  if (entries_.empty()) return;
  body_.clear();
  entries_.clear();
  std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
}

}  // namespace veltrane::arrow::parquet
