/*
 * Reads a line of COPY's text format in two independent ways. One pass only counts tabs and notes
 * backslashes and non-ASCII bytes; the other cuts the line into cells, marks `\N` as absent and
 * resolves escapes. Cells without a backslash stay views into the line, while unescaped ones are
 * appended one after another to a shared buffer. Cutting at raw tabs before resolving escapes
 * works because a tab inside a value is written as an escape.
 */
#include "pg/connection/copy_text.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/hex_digit.hpp"

namespace veltrane::pg {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// `cell` with its escapes resolved, appended to `out`. The server writes
// only \b \f \n \r \t \v and \\; octal and \x forms are read as COPY's
// input reads them, and any other escaped character stands for itself.
void append_unescaped(std::string_view cell, std::string& out) {
  for (size_t i = 0; i < cell.size(); ++i) {
    char c = cell[i];
    // A backslash that ends the cell has nothing to escape and is kept.
    if (c != '\\' || i + 1 == cell.size()) {
      out.push_back(c);
      continue;
    }
    c = cell[++i];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x':
        if (i + 1 < cell.size() && hex_digit_value(cell[i + 1]) >= 0) {
          int value = hex_digit_value(cell[++i]);
          // One or two hex digits count: \x41 gives 4 * 16 + 1 = 65, while \x4g gives byte 4 and
          // then a plain g.
          if (i + 1 < cell.size() && hex_digit_value(cell[i + 1]) >= 0) value = value * 16 + hex_digit_value(cell[++i]);
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back('x');
        }
        break;
      default:
        if (is_octal(c)) {
          int value = c - '0';
          // At most three octal digits, so \1012 gives byte 65 and then a plain 2.
          for (int digits = 1; digits < 3 && i + 1 < cell.size() && is_octal(cell[i + 1]); ++digits) {
            value = value * 8 + (cell[++i] - '0');
          }
          // Three digits can exceed a byte: \777 is 511 and keeps its low eight bits, 255.
          out.push_back(static_cast<char>(value & 0xFF));
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

CopyLineScan scan_copy_line(std::string_view line, uint32_t* tab_at, size_t max_tabs) {
  CopyLineScan scan;
  const char* p = line.data();
  const size_t n = line.size();
  const auto tab = [&](size_t at) {
    // Tabs past the limit are still counted, so a count above `max_tabs` tells the caller that
    // positions are missing.
    if (scan.tabs < max_tabs) tab_at[scan.tabs] = static_cast<uint32_t>(at);
    ++scan.tabs;
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i tabs = _mm_set1_epi8('\t'), backslashes = _mm_set1_epi8('\\');
  unsigned escaped = 0, high = 0;
  // Whole blocks only: of 37 bytes, two blocks cover 32 and the byte loop below takes the last 5.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    escaped |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslashes)));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    // The lowest set bit goes first, which keeps the stored positions ascending.
    for (auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tabs))); found != 0;
         found &= found - 1) {
      tab(i + static_cast<size_t>(std::countr_zero(found)));
    }
  }
  scan.escaped = escaped != 0;
  scan.ascii = high == 0;
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\t') tab(i);
    scan.escaped |= c == '\\';
    scan.ascii &= static_cast<unsigned char>(c) < 0x80;
  }
  return scan;
}

bool split_copy_text_row(std::string_view line, std::vector<std::optional<std::string_view>>& cells,
                         std::string& unescaped) {
  cells.clear();
  unescaped.clear();
  // Escapes never lengthen a cell: reserved once, the views into it stay put.
  const bool escaped = std::memchr(line.data(), '\\', line.size()) != nullptr;
  if (escaped) unescaped.reserve(line.size());
  for_each_tab_separated(line, [&](std::string_view cell) {
    if (!escaped || cell.find('\\') == std::string_view::npos) {
      cells.emplace_back(cell);
    } else if (cell == "\\N") {
      cells.emplace_back();
    } else {
      // The buffer already holds earlier cells, so this cell's view starts at the old end.
      const size_t from = unescaped.size();
      append_unescaped(cell, unescaped);
      cells.emplace_back(std::string_view(unescaped).substr(from));
    }
  });
  return !unescaped.empty();
}

}  // namespace veltrane::pg
