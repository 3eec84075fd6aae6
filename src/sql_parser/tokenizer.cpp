// Hand-written SQL lexer; see tokenizer.hpp. The rules per dialect are data
// (LexRules) so that every dialect shares one scanning loop.
#include "sql_parser/tokenizer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace veltrane::sql_parser {

namespace {

// The defaults are the ANSI rules; rules_for changes only what a dialect does differently. A quote
// or comment sign whose rule is off gets no special treatment and falls through to the later
// branches of `step`.
struct LexRules {
  bool double_quote_ident = true;   // "name" is an identifier (else a string)
  bool backtick_ident = false;      // `name`
  bool bracket_ident = false;       // [name]
  bool backslash_escapes = false;   // 'it\'s' inside single-quoted strings
  bool hash_comments = false;       // # to end of line
  bool slash_comments = false;      // // to end of line
  bool nested_block_comments = true;
  bool dollar_quotes = false;       // $tag$ ... $tag$
  bool escape_strings = false;      // E'...' with backslash escapes
  bool triple_quotes = false;       // '''...''' and """..."""
  bool at_hash_ident_start = false; // @var, #temp as words
};

// There is no default case, so a dialect added to the enum without a case here would be read with
// the ANSI rules.
LexRules rules_for(DialectKind d) {
  LexRules r;
  switch (d) {
    case DialectKind::Generic:
      r.backtick_ident = true;
      r.dollar_quotes = true;
      r.escape_strings = true;
      break;
    case DialectKind::Ansi:
      break;
    case DialectKind::PostgreSql:
    case DialectKind::Redshift:
    case DialectKind::DuckDb:
      r.dollar_quotes = true;
      r.escape_strings = true;
      // Redshift shares this case with PostgreSQL and DuckDB but alone among them reads [name] as
      // an identifier; for the other two a bracket is a plain one-character token.
      r.bracket_ident = d == DialectKind::Redshift;
      break;
    case DialectKind::MySql:
      r.double_quote_ident = false;
      r.backtick_ident = true;
      r.backslash_escapes = true;
      r.hash_comments = true;
      r.nested_block_comments = false;
      break;
    case DialectKind::Hive:
      r.double_quote_ident = false;
      r.backtick_ident = true;
      r.backslash_escapes = true;
      break;
    case DialectKind::BigQuery:
      r.double_quote_ident = false;
      r.backtick_ident = true;
      r.backslash_escapes = true;
      r.hash_comments = true;
      r.triple_quotes = true;
      break;
    case DialectKind::Sqlite:
      r.backtick_ident = true;
      r.bracket_ident = true;
      r.nested_block_comments = false;
      break;
    case DialectKind::Snowflake:
      r.backslash_escapes = true;
      r.slash_comments = true;
      r.dollar_quotes = true;
      break;
    case DialectKind::MsSql:
      r.bracket_ident = true;
      r.at_hash_ident_start = true;
      break;
    case DialectKind::ClickHouse:
      r.backtick_ident = true;
      r.backslash_escapes = true;
      r.nested_block_comments = false;
      break;
  }
  return r;
}

// Sorted: looked up by binary search.
constexpr std::string_view kKeywords[] = {
    "ALL",        "ALTER",     "ANALYZE",   "AND",        "ANY",         "ARRAY",
    "AS",         "ASC",       "ATTACH",    "AUTO_INCREMENT", "BEGIN",   "BETWEEN",
    "BIGINT",     "BINARY",    "BOOLEAN",   "BOTH",       "BY",          "CALL",
    "CASCADE",    "CASE",      "CAST",      "CHAR",       "CHARACTER",   "CHECK",
    "CLUSTER",    "COLLATE",   "COLUMN",    "COLUMNS",    "COMMENT",     "COMMIT",
    "CONFLICT",   "CONSTRAINT", "COPY",     "COUNT",      "CREATE",      "CROSS",
    "CUBE",       "CURRENT",   "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
    "DATABASE",   "DATE",      "DAY",       "DEALLOCATE", "DECIMAL",     "DECLARE",
    "DEFAULT",    "DELETE",    "DESC",      "DESCRIBE",   "DETACH",      "DISTINCT",
    "DISTRIBUTE", "DO",        "DOUBLE",    "DROP",       "ELSE",        "END",
    "ESCAPE",     "EXCEPT",    "EXCLUDE",   "EXECUTE",    "EXISTS",      "EXPLAIN",
    "EXTRACT",    "FALSE",     "FETCH",     "FILTER",     "FIRST",       "FLOAT",
    "FOLLOWING",  "FOR",       "FOREIGN",   "FORMAT",     "FROM",        "FULL",
    "FUNCTION",   "GLOBAL",    "GRANT",     "GROUP",      "GROUPING",    "HAVING",
    "HOUR",       "IF",        "ILIKE",     "IN",         "INDEX",       "INNER",
    "INSERT",     "INT",       "INTEGER",   "INTERSECT",  "INTERVAL",    "INTO",
    "IS",         "JOIN",      "JSON",      "KEY",        "LAST",        "LATERAL",
    "LEFT",       "LIKE",      "LIMIT",     "LOCAL",      "MATERIALIZED", "MAX",
    "MERGE",      "MIN",       "MINUTE",    "MONTH",      "NAME",        "NATURAL",
    "NO",         "NOT",       "NOTHING",   "NULL",       "NULLS",       "NUMERIC",
    "OF",         "OFFSET",    "ON",        "ONLY",       "OR",          "ORDER",
    "OUTER",      "OVER",      "OVERWRITE", "PARTITION",  "PIVOT",       "PRAGMA",
    "PRECEDING",  "PREPARE",   "PRIMARY",   "PROCEDURE",  "QUALIFY",     "RANGE",
    "REAL",       "RECURSIVE", "REFERENCES", "RENAME",    "REPLACE",     "RETURNING",
    "REVOKE",     "RIGHT",     "ROLLBACK",  "ROLLUP",     "ROW",         "ROWS",
    "SAMPLE",     "SAVEPOINT", "SCHEMA",    "SECOND",     "SELECT",      "SEQUENCE",
    "SESSION",    "SET",       "SETS",      "SETTINGS",   "SHOW",        "SMALLINT",
    "SOME",       "SORT",      "START",     "SUM",        "TABLE",       "TABLES",
    "TEMP",       "TEMPORARY", "TEXT",      "THEN",       "TIES",        "TIME",
    "TIMESTAMP",  "TO",        "TOP",       "TRANSACTION", "TRIGGER",    "TRUE",
    "TRUNCATE",   "UNBOUNDED", "UNION",     "UNIQUE",     "UNNEST",      "UNPIVOT",
    "UPDATE",     "USE",       "USER",      "USING",      "VACUUM",      "VALUE",
    "VALUES",     "VARCHAR",   "VIEW",      "VIEWS",      "WHEN",        "WHERE",
    "WINDOW",     "WITH",      "WITHIN",    "WITHOUT",    "YEAR",        "ZONE",
};

// Checks the order at build time, because the binary search in keyword_of would miss words in an
// unsorted table. The comparison is strict, so a duplicate entry fails the build as well.
static_assert([] {
  for (size_t i = 1; i < std::size(kKeywords); ++i)
    if (!(kKeywords[i - 1] < kKeywords[i])) return false;
  return true;
}());

// These tests take unsigned char so that bytes from 0x80 up compare as large values; as a signed
// char they would be negative and fail the `c >= 0x80` test for word characters.
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Non-ASCII bytes count as identifier characters: names in any script.
bool is_word_start(unsigned char c) { return is_ascii_alpha(c) || c == '_' || c >= 0x80; }
// Digits and "$" may continue a word but not start one, so "a1$" is one word while "1a" gives a
// number and then a word.
bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c) || c == '$'; }

// `i_` counts bytes and `loc_` counts lines and characters; both move only in `advance`, which
// keeps them in step. Each branch of `step` finds the end of its token, advances there and emits
// it with the start position saved beforehand. Whitespace and comments become tokens too, so the
// list covers the text without gaps.
class Lexer {
 public:
  Lexer(std::string_view sql, LexRules rules) : s_(sql), r_(rules) {}

  // Ends because each successful step consumes at least one byte; a new branch in `step` must keep
  // to that. The tokens are moved out, so a lexer runs once.
  std::optional<std::vector<Token>> run() {
    while (i_ < s_.size()) {
      if (!step()) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  // Gives 0 past the end, so callers can look one or two bytes ahead without a bounds check. The
  // text may itself contain a 0 byte, so loops that must detect the end use `has`.
  unsigned char at(size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }
  bool has(size_t k) const { return k < s_.size(); }

  // Moves past `n` bytes, keeping line and column in characters.
  void advance(size_t n) {
    for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n') {
        ++loc_.line;
        // UTF-8 continuation bytes have the form 10xxxxxx and add no column, so "é", stored as two
        // bytes, moves the column by one.
        loc_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++loc_.column;
      }
    }
  }

  void emit(TokenKind kind, Location start, std::string text = {}, bool quoted = false) {
    Token t;
    t.kind = kind;
    t.start = start;
    t.offset = token_offset_;
    t.quoted = quoted;
    // Looked up before `text` is moved away in the next statement. Quoted words get no keyword, so
    // a quoted "select" is an ordinary name.
    if (kind == TokenKind::Word && !quoted) t.keyword = keyword_of(text);
    t.text = std::move(text);
    out_.push_back(std::move(t));
  }

  // One token from the current position; false when the text is refused.
  bool step() {
    const Location start = loc_;
    token_offset_ = i_;
    const unsigned char c = at(i_);

    // A whole run becomes one token, so looking one token back is enough to tell whether a space
    // stands before a parenthesis.
    if (is_space(c)) {
      size_t j = i_;
      while (has(j) && is_space(at(j))) ++j;
      advance(j - i_);
      emit(TokenKind::Whitespace, start);
      return true;
    }
    // Comments are emitted as whitespace, so the scans over the tokens skip them without a rule of
    // their own. A line comment at the end of the text needs no newline.
    if ((c == '-' && at(i_ + 1) == '-') || (c == '#' && r_.hash_comments) ||
        (c == '/' && at(i_ + 1) == '/' && r_.slash_comments)) {
      size_t j = i_;
      while (has(j) && s_[j] != '\n') ++j;
      if (has(j)) ++j;  // the newline belongs to the comment
      advance(j - i_);
      emit(TokenKind::Whitespace, start);
      return true;
    }
    if (c == '/' && at(i_ + 1) == '*') return block_comment(start);

    if (c == '.') {
      // ".5" is a number unless it follows something it could qualify.
      const bool after_name = !out_.empty() && (out_.back().is(TokenKind::Word) || out_.back().is(TokenKind::RParen));
      // In "t.5" the period follows a word and is a Period token, with 5 read next. In "t .5" the
      // previous token is whitespace, so ".5" is one number.
      if (is_digit(at(i_ + 1)) && !after_name) return number(start);
      advance(1);
      emit(TokenKind::Period, start);
      return true;
    }
    if (c == ',') return single(TokenKind::Comma, start);
    if (c == '(') return single(TokenKind::LParen, start);
    if (c == ')') return single(TokenKind::RParen, start);

    if (c == '\'') return string_literal(start, '\'', r_.backslash_escapes);
    if (c == '"') {
      if (r_.double_quote_ident) return quoted_word(start, '"', '"');
      return string_literal(start, '"', r_.backslash_escapes);
    }
    if (c == '`' && r_.backtick_ident) return quoted_word(start, '`', '`');
    if (c == '[' && r_.bracket_ident) return quoted_word(start, '[', ']');

    if (c == '$') return dollar(start);
    if (is_digit(c)) return number(start);

    // Prefixed literals: E'..' (backslash escapes), N'..', X'..', B'..'.
    if ((c == 'E' || c == 'e') && at(i_ + 1) == '\'' && r_.escape_strings) {
      advance(1);
      return string_literal(start, '\'', true);
    }
    // strchr also finds the terminating 0 of its list, so a 0 byte in the text has to be excluded
    // separately.
    if (std::strchr("NnXxBb", c) != nullptr && c != 0 && at(i_ + 1) == '\'') {
      advance(1);
      return string_literal(start, '\'', r_.backslash_escapes);
    }

    // Where the dialect allows it, "@" and "#" may start and continue a word, so "#temp" and
    // "@@name" are each one word, sign included.
    if (is_word_start(c) || (r_.at_hash_ident_start && (c == '@' || c == '#'))) {
      size_t j = i_ + 1;
      while (has(j) && (is_word_char(at(j)) || (r_.at_hash_ident_start && (at(j) == '@' || at(j) == '#')))) ++j;
      std::string text(s_.substr(i_, j - i_));
      advance(j - i_);
      emit(TokenKind::Word, start, std::move(text));
      return true;
    }

    // Operators, semicolons, placeholders and the rest: one character each.
    size_t len = 1;
    if (c >= 0x80) {
      while (has(i_ + len) && (at(i_ + len) & 0xC0) == 0x80) ++len;
    }
    advance(len);
    emit(TokenKind::Other, start);
    return true;
  }

  bool single(TokenKind kind, Location start) {
    advance(1);
    emit(kind, start);
    return true;
  }

  bool block_comment(Location start) {
    size_t j = i_ + 2;
    int depth = 1;
    while (has(j)) {
      if (s_[j] == '*' && at(j + 1) == '/') {
        j += 2;
        if (--depth == 0) break;
        continue;
      }
      if (r_.nested_block_comments && s_[j] == '/' && at(j + 1) == '*') {
        j += 2;
        ++depth;
        continue;
      }
      ++j;
    }
    // An unclosed comment makes `step` fail, and with it the whole tokenize call, rather than
    // swallowing the rest of the text.
    if (depth != 0) return false;
    advance(j - i_);
    emit(TokenKind::Whitespace, start);
    return true;
  }

  // Also entered at a period, as in ".5", where the first digit loop matches nothing.
  bool number(Location start) {
    size_t j = i_;
    while (is_digit(at(j))) ++j;
    if (at(j) == '.' ) {
      ++j;
      while (is_digit(at(j))) ++j;
    }
    // The "e" belongs to the number only if a digit follows, with or without a sign. In "1.5e-3"
    // the two skipped bytes are "e-" and the loop takes the 3; in "1e5" they are "e5". In "1else"
    // the e is left over and starts a word.
    if ((at(j) == 'e' || at(j) == 'E') &&
        (is_digit(at(j + 1)) || ((at(j + 1) == '+' || at(j + 1) == '-') && is_digit(at(j + 2))))) {
      j += 2;
      while (is_digit(at(j))) ++j;
    }
    advance(j - i_);
    emit(TokenKind::Other, start);
    return true;
  }

  // A quote of `q`, doubled quotes inside; with `backslash` also \x escapes.
  bool string_literal(Location start, char q, bool backslash) {
    if (r_.triple_quotes && at(i_ + 1) == static_cast<unsigned char>(q) && at(i_ + 2) == static_cast<unsigned char>(q)) {
      const std::string close(3, q);
      // The search begins behind the three opening quotes, so they cannot match as their own end.
      const size_t end = s_.find(close, i_ + 3);
      if (end == std::string_view::npos) return false;
      advance(end + 3 - i_);
      emit(TokenKind::Other, start);
      return true;
    }
    size_t j = i_ + 1;
    while (true) {
      if (!has(j)) return false;
      const char ch = s_[j];
      // Tested before the quote, so that \' is skipped as a pair and does not end the string. A
      // backslash as the last byte leaves the string unclosed, and the text is refused.
      if (backslash && ch == '\\') {
        if (!has(j + 1)) return false;
        j += 2;
        continue;
      }
      if (ch == q) {
        // A doubled quote stands for one quote inside the string: 'it''s' is a single token, and
        // the scan goes on behind the pair.
        if (at(j + 1) == static_cast<unsigned char>(q)) {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      ++j;
    }
    advance(j - i_);
    emit(TokenKind::Other, start);
    return true;
  }

  // The word's text is the bare name: the delimiters are dropped and a doubled closing one becomes
  // one character, so [a]]b] gives a]b. A period inside the quotes stays in the text, so a quoted
  // "a.b" is one part and not a path of two.
  bool quoted_word(Location start, char open, char close) {
    (void)open;
    std::string text;
    size_t j = i_ + 1;
    while (true) {
      if (!has(j)) return false;
      if (s_[j] == close) {
        if (at(j + 1) == static_cast<unsigned char>(close)) {
          text.push_back(close);
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      text.push_back(s_[j]);
      ++j;
    }
    advance(j - i_);
    emit(TokenKind::Word, start, std::move(text), true);
    return true;
  }

  // $tag$...$tag$ where the dialect has it; $1 placeholders; otherwise "other".
  bool dollar(Location start) {
    if (r_.dollar_quotes) {
      size_t j = i_ + 1;
      while (has(j) && (is_word_start(at(j)) || (j > i_ + 1 && is_digit(at(j))))) ++j;
      // The tag includes both dollar signs and may be empty, as in $$...$$. The body ends at the
      // next identical tag, so in "$a$ x $b$ y $a$" the $b$ is plain content. If the tag does not
      // come again, the text is refused.
      if (at(j) == '$' && !is_digit(at(i_ + 1))) {
        const std::string tag(s_.substr(i_, j + 1 - i_));
        const size_t end = s_.find(tag, j + 1);
        if (end == std::string_view::npos) return false;
        advance(end + tag.size() - i_);
        emit(TokenKind::Other, start);
        return true;
      }
    }
    // Takes the "$" and any digits after it, so "$1" is one token. A "$" without digits is
    // consumed alone, which still moves the lexer forward.
    size_t j = i_ + 1;
    while (is_digit(at(j))) ++j;
    advance(j - i_);
    emit(TokenKind::Other, start);
    return true;
  }

  std::string_view s_;
  LexRules r_;
  size_t i_ = 0;
  size_t token_offset_ = 0;  // of the token `step` is reading
  Location loc_;
  std::vector<Token> out_;
};

std::string ascii_upper(std::string_view s) {
  std::string u(s);
  // The cast matters: toupper is undefined for negative values other than EOF, which bytes of
  // non-ASCII text would be where char is signed.
  for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

}  // namespace

// Matches the whole name in any letter case, so "postgres" and "PostgreSQL" give the same dialect.
// An unknown or empty name is no error; it gets the Generic rules.
DialectKind dialect_from_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    DialectKind kind;
  };
  static constexpr Entry kNames[] = {
      {"GENERIC", DialectKind::Generic},   {"MYSQL", DialectKind::MySql},
      {"POSTGRESQL", DialectKind::PostgreSql}, {"POSTGRES", DialectKind::PostgreSql},
      {"HIVE", DialectKind::Hive},         {"SQLITE", DialectKind::Sqlite},
      {"SNOWFLAKE", DialectKind::Snowflake}, {"REDSHIFT", DialectKind::Redshift},
      {"MSSQL", DialectKind::MsSql},       {"CLICKHOUSE", DialectKind::ClickHouse},
      {"BIGQUERY", DialectKind::BigQuery}, {"ANSI", DialectKind::Ansi},
      {"DUCKDB", DialectKind::DuckDb},
  };
  const std::string upper = ascii_upper(name);
  for (const auto& e : kNames)
    if (e.name == upper) return e.kind;
  return DialectKind::Generic;
}

std::optional<std::string_view> keyword_of(std::string_view word) {
  // A quick way out before the copy and the search. The longest entry, CURRENT_TIMESTAMP, has 17
  // characters; an entry of more than 24 would need a higher limit to be found.
  if (word.empty() || word.size() > 24) return std::nullopt;
  const std::string upper = ascii_upper(word);
  const auto it = std::lower_bound(std::begin(kKeywords), std::end(kKeywords), std::string_view(upper));
  // Returns the table's own entry and not `upper`, which dies with this call. The view therefore
  // stays valid for the life of the program, and token copies may hold it.
  if (it != std::end(kKeywords) && *it == upper) return *it;
  return std::nullopt;
}

// Gives nothing at all, not a partial list, when a string, quoted name, block comment or
// dollar-quoted body is left open. Empty text gives an empty list.
std::optional<std::vector<Token>> tokenize(std::string_view sql, DialectKind dialect) {
  return Lexer(sql, rules_for(dialect)).run();
}

}  // namespace veltrane::sql_parser
