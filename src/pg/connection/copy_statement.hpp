// The COPY form of a plain query: `COPY (query) TO STDOUT` reads the same
// rows as the query's own text result, but as one text line per row rather
// than one libpq result per row, which is what makes a large select cheap
// to read.
//
// Only one plain query statement qualifies: a SELECT, WITH ... SELECT,
// VALUES or TABLE, with nothing that writes or locks (no SELECT INTO, no
// data-modifying WITH, no FOR UPDATE / FOR SHARE). Every other text keeps
// the statement's own path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::pg {

// What the wrapper puts before the statement, in characters: a server error
// position in the COPY text is this much past the same place in the query.
inline constexpr int32_t kCopyOutPrefixChars = 7;

// `COPY (\n<query without its trailing semicolons>\n) TO STDOUT`, or nothing
// when the query is not one plain query statement. The newlines keep a
// trailing line comment from swallowing the wrapper's end.
std::optional<std::string> copy_out_statement(std::string_view query);

}  // namespace veltrane::pg
