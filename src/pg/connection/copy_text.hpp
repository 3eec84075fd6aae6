// One row of COPY's text format as its cells: a tab between cells, `\N` for
// SQL NULL, a backslash before an escaped character. The server writes
// each cell with the type's output function, so an unescaped cell is the
// same text the text result format gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::pg {

// The cells of `line` (one row, without its newline) into `cells`. A cell
// with escapes is unescaped into `unescaped`, which backs its view; both
// views and storage stay valid until the next call with the same buffers.
// True when some cell was unescaped; else every cell is a piece of `line`.
bool split_copy_text_row(std::string_view line, std::vector<std::optional<std::string_view>>& cells,
                         std::string& unescaped);

}  // namespace veltrane::pg
