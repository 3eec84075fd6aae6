// The engine's TSVWithNamesAndTypes output as the texts its
// JSONCompactStrings output gives, for a streamed select: that format costs
// the engine a fraction of the JSON one (no per-value buffer, no UTF-8
// pass), and kestrun asks for it when the reader takes it. A column's
// cells are read by its type: most types write their text escaped, the
// composite ones (arrays, tuples, maps) their text as it is, its strings
// quoted inside; a type whose cells could be either (Variant, Dynamic) or
// that is not known here is not read from this format, and the select goes
// the JSON road instead. Every chunk of a streamed select repeats the two
// header lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chdb_lib {

inline constexpr std::string_view kTsvChunkFormat = "TSVWithNamesAndTypes";

enum class TsvCell {
  Escaped,  // the text with \b \f \n \r \t \0 \\ \' escaped; \N alone is NULL
  Raw,      // the text as it is (it holds no tab or line feed)
};

// How a column of the type named `type` (unescaped) is read; none when it
// is not read from this format.
std::optional<TsvCell> tsv_cell_of(std::string_view type);

// The bytes of the two header lines at the start of `chunk`, line feeds
// included; none when the chunk does not hold them whole.
std::optional<size_t> tsv_header_size(std::string_view chunk);

// Appends the unescaped text of an escaped field to `out`; false for an
// escape the engine never writes, or a lone backslash at the end. \0 is a
// NUL alone: digits after it are text (COPY's octal reading would differ).
bool tsv_unescape(std::string_view field, std::string& out);

// Whether every column type of a header (tsv_header_size bytes) is read
// from this format.
bool tsv_header_readable(std::string_view header);

// Whether a query's text may name one of the format's settings (a SET, or
// a query's SETTINGS): any "tsv_" in it, in any case. A session where one
// did may write the format otherwise than it is read here (another NULL
// text, CR LF line ends), so its selects go in their own format from then on.
bool names_tsv_setting(std::string_view query);

}  // namespace chdb_lib
