/*
 * Quotes text for ClickHouse in one pass over its bytes: a'b\c becomes 'a''b\\c', and empty text
 * becomes ''.
 */
#include "sql_sanitize/clickhouse_literal.hpp"

namespace veltrane::sql_sanitize {

std::string clickhouse_literal_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace veltrane::sql_sanitize
