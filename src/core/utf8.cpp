#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "core/debug_string.hpp"

namespace veltrane {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Most text is ASCII: skip it 32 bytes at a time (one test of four
    // words), then eight, up to the word that holds a non-ASCII byte.
    while (i + 32 <= bytes.size()) {
      uint64_t words[4];
      std::memcpy(words, bytes.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (detail::decode_utf8_at(bytes, i) < 0) return false;
  }
  return true;
}

namespace {
// Length of the longest prefix at `s[i]` that could start a valid sequence
// (the "maximal subpart"), at least 1. One U+FFFD replaces it.
size_t maximal_subpart(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int cont = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    cont = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    cont = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    cont = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (int k = 0; k < cont && i + n < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

// `bytes` with each invalid sequence replaced by U+FFFD; with `merge_runs`,
// a run of them next to each other by one.
std::string replace_invalid(std::string_view bytes, bool merge_runs) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  bool replaced = false;  // the last thing written was the replacement
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    if (detail::decode_utf8_at(bytes, i) < 0) {
      i = start + maximal_subpart(bytes, start);
      if (!merge_runs || !replaced) out += "\xEF\xBF\xBD";
      replaced = true;
    } else {
      out.append(bytes.substr(start, i - start));
      replaced = false;
    }
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return replace_invalid(bytes, false); }

std::string lossy_utf8_runs(std::string_view bytes) { return replace_invalid(bytes, true); }

std::string binary_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace veltrane
