/*
 * Checks that clickhouse_literal_str puts a text in single quotes and doubles each quote and
 * backslash inside, while newlines, tabs, UTF-8 and NUL bytes pass unchanged.
 */
#include "sql_sanitize/clickhouse_literal.hpp"

#include <gtest/gtest.h>

namespace veltrane::sql_sanitize {
namespace {

TEST(ClickhouseLiteral, QuotesAndBackslashesDoubled) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"O'Brien", "'O''Brien'"},
      {"\\", "'\\\\'"},
      {"\\'", "'\\\\'''"},
      {"a\nb\tü", "'a\nb\tü'"},
      {std::string("a\0b", 3), std::string("'a\0b'", 5)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clickhouse_literal_str(in), out) << in;
}

}  // namespace
}  // namespace veltrane::sql_sanitize
