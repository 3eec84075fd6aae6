#include "core/json/plain_ascii.hpp"

#include <cstdint>
#include <cstring>

namespace veltrane::json {

namespace {

// Whether none of the eight bytes of `w` is a control byte, DEL or above, a
// quote or a backslash: each test is exact as a whole, so a clean word is
// never refused and a word with such a byte never passes.
bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  const uint64_t del_or_above = ((w + ones) | w) & highs;
  return (below_space | del_or_above | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

size_t plain_ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (!plain_word(w)) break;
  }
  while (i < s.size() && plain_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace veltrane::json
