// One row of COPY's text format as its cells: a tab between cells, `\N` for
// SQL NULL, a backslash before an escaped character. The server writes
// each cell with the type's output function, so an unescaped cell is the
// same text the text result format gives.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::pg {

// Calls `cell` with each tab-separated piece of `line`, in order, escapes
// and all. Eight bytes are searched at a time: the cells of a wide row are
// short, and a library search per cell costs more than the cell.
template <class Cell>
void for_each_tab_separated(std::string_view line, Cell&& cell) {
  const char* p = line.data();
  const size_t n = line.size();
  size_t start = 0, i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kTabs = 0x0909090909090909ULL, kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      const uint64_t x = word ^ kTabs;
      // The high bit of each byte that is a tab, and no other bit: no carry
      // crosses a byte.
      for (uint64_t tabs = ~(((x & kLow7) + kLow7) | x | kLow7); tabs != 0; tabs &= tabs - 1) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(tabs) >> 3);
        cell(std::string_view(p + start, at - start));
        start = at + 1;
      }
    }
  }
  for (; i < n; ++i) {
    if (p[i] != '\t') continue;
    cell(std::string_view(p + start, i - start));
    start = i + 1;
  }
  cell(std::string_view(p + start, n - start));
}

// What one pass over a row's line finds: its tabs (the first `max_tabs`
// positions are stored, all are counted), and whether it holds a backslash
// (an escape or a NULL) or a byte outside ASCII.
struct CopyLineScan {
  size_t tabs = 0;
  bool escaped = false;
  bool ascii = true;
};
// A wide row's cells are short: finding the tabs in the same pass as the
// other two checks, 16 bytes at a time, costs less than three passes.
CopyLineScan scan_copy_line(std::string_view line, uint32_t* tab_at, size_t max_tabs);

// The cells of `line` (one row, without its newline) into `cells`. A cell
// with escapes is unescaped into `unescaped`, which backs its view; both
// views and storage stay valid until the next call with the same buffers.
// True when some cell was unescaped; else every cell is a piece of `line`.
bool split_copy_text_row(std::string_view line, std::vector<std::optional<std::string_view>>& cells,
                         std::string& unescaped);

}  // namespace veltrane::pg
