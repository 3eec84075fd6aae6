// SQL tokenizer for editor completion. One pass over the text, per-dialect
// lexical rules (identifier quotes, string escapes, comment forms, dollar
// quoting). It gives only what completion needs: words with their keyword
// identity, whitespace (comments included), periods, commas, parentheses, and
// everything else as "other". Positions are (line, column), both from 1,
// columns counting characters. Text it cannot finish (an unterminated string,
// quoted identifier or block comment) is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sql_parser {

enum class DialectKind {
  Generic,
  MySql,
  PostgreSql,
  Hive,
  Sqlite,
  Snowflake,
  Redshift,
  MsSql,
  ClickHouse,
  BigQuery,
  Ansi,
  DuckDb,
};

// Case-insensitive; unknown names (the empty one included) give Generic.
DialectKind dialect_from_name(std::string_view name);

enum class TokenKind { Word, Whitespace, Period, Comma, LParen, RParen, Other };

struct Location {
  uint64_t line = 1;
  uint64_t column = 1;
  friend bool operator<(const Location& a, const Location& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  }
  friend bool operator==(const Location& a, const Location& b) = default;
};

struct Token {
  TokenKind kind = TokenKind::Other;
  // Words: the text without its quotes (doubled quote characters undoubled).
  std::string text;
  // Unquoted words that spell a keyword: its upper-case spelling.
  std::optional<std::string_view> keyword;
  bool quoted = false;
  Location start;
  size_t offset = 0;  // of the token's first byte in the text

  bool is(TokenKind k) const { return kind == k; }
  bool is_keyword(std::string_view kw) const { return keyword && *keyword == kw; }
};

// The tokens of `sql`, or nothing when the text cannot be tokenized.
std::optional<std::vector<Token>> tokenize(std::string_view sql, DialectKind dialect);

// The keyword identity of an unquoted word, if it is one (any letter case).
std::optional<std::string_view> keyword_of(std::string_view word);

}  // namespace veltrane::sql_parser
