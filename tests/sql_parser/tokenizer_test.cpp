// Lexical rules per dialect: quoting, comments, refusals and positions.
#include "sql_parser/tokenizer.hpp"

#include <gtest/gtest.h>

namespace veltrane::sql_parser {
namespace {

// Words of the text, quoted ones marked with a leading '"'.
std::vector<std::string> words(std::string_view sql, DialectKind d) {
  auto tokens = tokenize(sql, d);
  // Turns a refusal into a single pseudo-word, so that refused texts fit into the same table as
  // accepted ones.
  if (!tokens) return {"<refused>"};
  std::vector<std::string> out;
  // Only words are kept, so a string, number or comment shows its correct end by leaving no trace
  // and by the words after it still appearing. The mark has no closing partner: "a""b" has the
  // text a"b and is listed as "a"b.
  for (const auto& t : *tokens)
    if (t.is(TokenKind::Word)) out.push_back((t.quoted ? "\"" : "") + t.text);
  return out;
}

using W = std::vector<std::string>;

TEST(Tokenizer, QuotingAndCommentsPerDialect) {
  struct Case {
    DialectKind dialect;
    const char* sql;
    W words;
  };
  const std::vector<Case> cases = {
      {DialectKind::PostgreSql, R"(SELECT "a""b", 'x''y' FROM t)", W{"SELECT", "\"a\"b", "FROM", "t"}},
      {DialectKind::PostgreSql, "SELECT $$ it's a body $$, $fn$ x $fn$ FROM t", W{"SELECT", "FROM", "t"}},
      {DialectKind::PostgreSql, "SELECT $1, E'it\\'s' FROM t", W{"SELECT", "FROM", "t"}},
      {DialectKind::PostgreSql, "SELECT /* outer /* inner */ still */ a", W{"SELECT", "a"}},
      {DialectKind::PostgreSql, "SELECT a -- to the end\nFROM t", W{"SELECT", "a", "FROM", "t"}},
      {DialectKind::PostgreSql, "SELECT a::text, x.y", W{"SELECT", "a", "text", "x", "y"}},
      {DialectKind::MySql, "SELECT `we``ird`, \"str\" # comment\nFROM t", W{"SELECT", "\"we`ird", "FROM", "t"}},
      {DialectKind::MySql, "SELECT 'it\\'s', a FROM t", W{"SELECT", "a", "FROM", "t"}},
      {DialectKind::MySql, "SELECT /* a /* b */ c", W{"SELECT", "c"}},
      {DialectKind::Sqlite, "SELECT [my col], `b`, \"c\" FROM t", W{"SELECT", "\"my col", "\"b", "\"c", "FROM", "t"}},
      {DialectKind::ClickHouse, "SELECT `a`, \"b\", 'c\\'d' FROM t", W{"SELECT", "\"a", "\"b", "FROM", "t"}},
      {DialectKind::Snowflake, "SELECT a // note\nFROM t", W{"SELECT", "a", "FROM", "t"}},
      {DialectKind::BigQuery, "SELECT '''multi ' line''', `p.d.t` FROM x", W{"SELECT", "\"p.d.t", "FROM", "x"}},
      {DialectKind::MsSql, "SELECT @v, [a b] FROM #tmp", W{"SELECT", "@v", "\"a b", "FROM", "#tmp"}},
      {DialectKind::Generic, "SELECT 1.5e3, .5, x FROM t", W{"SELECT", "x", "FROM", "t"}},
      // Refusals: unterminated literals, identifiers and comments.
      {DialectKind::PostgreSql, "SELECT 'abc", W{"<refused>"}},
      {DialectKind::PostgreSql, "SELECT \"abc", W{"<refused>"}},
      {DialectKind::PostgreSql, "SELECT $$ abc", W{"<refused>"}},
      {DialectKind::PostgreSql, "SELECT /* abc", W{"<refused>"}},
      {DialectKind::MySql, "SELECT `abc", W{"<refused>"}},
      {DialectKind::MySql, "SELECT 'abc\\'", W{"<refused>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.sql, c.dialect), c.words) << c.sql;
}

TEST(Tokenizer, KeywordsOnlyForUnquotedWords) {
  auto tokens = tokenize("select \"FROM\" from", DialectKind::Generic);
  ASSERT_TRUE(tokens);
  // Whitespace counts as tokens: the three words and the two gaps between them make five, so the
  // words sit at 0, 2 and 4.
  ASSERT_EQ(tokens->size(), 5u);
  // The keyword is given in upper case even though the text has "select"; the quoted FROM at index
  // 2 has none.
  EXPECT_EQ((*tokens)[0].keyword, std::optional<std::string_view>("SELECT"));
  EXPECT_FALSE((*tokens)[2].keyword);
  EXPECT_EQ((*tokens)[4].keyword, std::optional<std::string_view>("FROM"));
}

TEST(Tokenizer, PositionsCountLinesAndCharactersOffsetsBytes) {
  auto tokens = tokenize("ä b\n  c", DialectKind::Generic);
  ASSERT_TRUE(tokens);
  std::vector<std::pair<uint64_t, uint64_t>> starts;
  std::vector<size_t> offsets;
  for (const auto& t : *tokens) {
    starts.emplace_back(t.start.line, t.start.column);
    offsets.push_back(t.offset);
  }
  // The newline and the two spaces after it form one token that starts at 1,4, which is why c is
  // the fifth token and starts at 2,3.
  EXPECT_EQ(starts, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 3}}));
  // "ä" takes two bytes, so the space after it is at offset 2 although its column is 2 as well,
  // counted from 1. The whitespace token covers bytes 4 to 6 and puts c at 7.
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 2, 3, 4, 7}));
}

// Names match whatever their case, "postgres" is accepted for PostgreSQL, and a name that is not
// known gives Generic instead of an error.
TEST(Tokenizer, DialectNames) {
  EXPECT_EQ(dialect_from_name("DuckDB"), DialectKind::DuckDb);
  EXPECT_EQ(dialect_from_name("postgres"), DialectKind::PostgreSql);
  EXPECT_EQ(dialect_from_name("clickhouse"), DialectKind::ClickHouse);
  EXPECT_EQ(dialect_from_name("oracle"), DialectKind::Generic);
  EXPECT_EQ(dialect_from_name(""), DialectKind::Generic);
}

}  // namespace
}  // namespace veltrane::sql_parser
