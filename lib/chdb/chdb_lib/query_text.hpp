// What kestrun needs to know of a query's text without parsing it.
#pragma once

#include <string_view>

namespace chdb_lib {

// Whether every statement of `script` only reads: each begins (after
// comments and opening parentheses) with SELECT, WITH, SHOW, DESCRIBE, DESC,
// EXPLAIN, EXISTS, USE or SET, in any case. Anything else may write rows,
// and so may a statement this scan cannot tell. Statements end at a
// semicolon outside quotes and comments; one scan over the text.
bool only_reads(std::string_view script);

}  // namespace chdb_lib
