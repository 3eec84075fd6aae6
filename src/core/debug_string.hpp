// Debug quoting of text: the form log lines, stop messages and error texts
// use to show a string unambiguously. Header-only and standard-library-only
// so that every layer (the engine worker included) can share it.
//
// The text is put between double quotes; a backslash goes before `"` and `\`,
// tab, CR, LF and NUL become \t \r \n \0, other non-printable characters
// become \u{hex}; everything else, non-ASCII text included, stays as it is.
// Bytes that are not UTF-8 are shown as \x{hex} so nothing is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

namespace detail {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`,
// or returns -1 (and advances by one byte) for an invalid sequence.
inline int32_t decode_utf8_at(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  int32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// Characters shown escaped although they are valid: controls, the C1 range,
// separators and format characters that would make the text ambiguous.
inline bool needs_unicode_escape(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp < 0xA0) return true;
  if (cp == 0xAD) return true;                      // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return true;    // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return true;    // separators, embeddings
  if (cp >= 0x2060 && cp <= 0x2064) return true;
  if (cp >= 0x2066 && cp <= 0x206F) return true;
  if (cp == 0xFEFF) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;    // private use
  if ((cp & 0xFFFE) == 0xFFFE) return true;         // non-characters
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  if (cp >= 0xE0000 && cp <= 0xE007F) return true;  // tags
  if (cp >= 0xF0000) return true;                   // supplementary private use
  return false;
}

inline void append_hex(std::string& out, uint32_t v) {
  static const char* digits = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace detail

// Appends `text` in debug form (with the surrounding quotes) to `out`.
inline void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const int32_t cp = detail::decode_utf8_at(text, i);
    if (cp < 0) {
      out += "\\x{";
      detail::append_hex(out, static_cast<unsigned char>(text[start]));
      out.push_back('}');
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (detail::needs_unicode_escape(cp)) {
      out += "\\u{";
      detail::append_hex(out, static_cast<uint32_t>(cp));
      out.push_back('}');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

// `None` or `Some("text")`.
inline std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quoted(*text) + ")";
}

}  // namespace veltrane
