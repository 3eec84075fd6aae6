// The SQL tokenizer and the editor's completion information on arbitrary
// text. The first byte picks the dialect, the next two the cursor's line and
// column; the rest is the query.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "sql_parser/completion_info.hpp"
#include "sql_parser/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kDialects[] = {"generic", "mysql",     "postgresql", "postgres", "hive",
                                                   "sqlite",  "snowflake", "redshift",   "mssql",    "clickhouse",
                                                   "bigquery", "ansi",     "duckdb",     ""};
  if (size < 3) return 0;
  const std::string_view dialect = kDialects[data[0] % std::size(kDialects)];
  const uint64_t line = data[1] % 16;  // 0 and past the end included
  const uint64_t column = data[2];
  const std::string_view query(reinterpret_cast<const char*>(data + 3), size - 3);
  namespace sp = veltrane::sql_parser;
  const auto tokens = sp::tokenize(query, sp::dialect_from_name(dialect));
  // Completion maps the cursor onto token positions: in text from the page
  // (always UTF-8; columns count characters) they only go forward.
  if (tokens && veltrane::is_valid_utf8(query)) {
    for (size_t i = 1; i < tokens->size(); ++i) {
      if (!((*tokens)[i - 1].start < (*tokens)[i].start)) {
        std::fprintf(stderr, "token %zu does not start after the one before it\n", i);
        std::abort();
      }
    }
  }
  const auto info = sp::get_completion_info(query, dialect, line, column);
  (void)sp::to_json(info).dump();
  return 0;
}
