// Which query texts read as COPY text, the wrapper they get, and how a COPY
// text line splits into the cells the text result format would give.
#include <gtest/gtest.h>

#include "pg/connection/copy_statement.hpp"
#include "pg/connection/copy_text.hpp"

namespace veltrane::pg {
namespace {

using Cell = std::optional<std::string>;

TEST(CopyOutStatement, OnlyOnePlainQueryIsWrapped) {
  const struct {
    const char* query;
    std::optional<std::string> copy;
  } cases[] = {
      {"SELECT 1", "COPY (\nSELECT 1\n) TO STDOUT"},
      {"  select 1 ;  ", "COPY (\n  select 1 \n) TO STDOUT"},
      // The newline ends a trailing comment before the wrapper's end.
      {"SELECT 1 -- last", "COPY (\nSELECT 1 -- last\n) TO STDOUT"},
      {"SELECT 1; -- done\n;", "COPY (\nSELECT 1\n) TO STDOUT"},
      {"SELECT 'é;' AS \"into\" ;", "COPY (\nSELECT 'é;' AS \"into\" \n) TO STDOUT"},
      {"(SELECT 1) UNION (SELECT 2)", "COPY (\n(SELECT 1) UNION (SELECT 2)\n) TO STDOUT"},
      {"/* c */ WITH a AS (SELECT 1) SELECT * FROM a", "COPY (\n/* c */ WITH a AS (SELECT 1) SELECT * FROM a\n) TO STDOUT"},
      {"VALUES (1), (2)", "COPY (\nVALUES (1), (2)\n) TO STDOUT"},
      {"table t", "COPY (\ntable t\n) TO STDOUT"},
      {"SELECT $$;$$", "COPY (\nSELECT $$;$$\n) TO STDOUT"},
      // Writes, locks, other statements, several statements, no statement.
      {"SELECT 1 INTO t", std::nullopt},
      {"WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x", std::nullopt},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", std::nullopt},
      {"SELECT * FROM t FOR UPDATE", std::nullopt},
      {"SELECT * FROM t FOR KEY SHARE", std::nullopt},
      {"INSERT INTO t VALUES (1) RETURNING *", std::nullopt},
      {"SHOW TimeZone", std::nullopt},
      {"EXPLAIN SELECT 1", std::nullopt},
      {"SELECT 1; SELECT 2", std::nullopt},
      {"; SELECT 1", std::nullopt},
      {"-- nothing", std::nullopt},
      {"", std::nullopt},
      {"SELECT 'open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(copy_out_statement(c.query), c.copy);
  }
}

TEST(CopyTextRow, CellsAreTheServersTextOutput) {
  const struct {
    const char* line;
    std::vector<Cell> cells;
    bool unescaped = true;  // some cell is not a piece of the line
  } cases[] = {
      {"a\tb", {Cell("a"), Cell("b")}, false},
      {"", {Cell("")}, false},
      {"\t", {Cell(""), Cell("")}, false},
      {"\\N\t\\N", {Cell(), Cell()}, false},
      // An escaped backslash before N is text, not null.
      {"\\\\N\tx\\N", {Cell("\\N"), Cell("xN")}},
      {"tab\\there\tnew\\nline\\r\\\\", {Cell("tab\there"), Cell("new\nline\r\\")}},
      {"\\b\\f\\v", {Cell("\b\f\v")}},
      {"\\101\\x42\\x4\\7z\\q", {Cell("AB\x04\x07zq")}},
      {"{\"a\\\\\"b\"}\t(1,\"x y\")\t\\\\x00ff", {Cell("{\"a\\\"b\"}"), Cell("(1,\"x y\")"), Cell("\\x00ff")}},
      {"é\t日本", {Cell("é"), Cell("日本")}, false},
      // Tabs on either side of eight-byte boundaries, a run of them filling
      // one, and bytes that differ from a tab only in their high bit.
      {"1234567\t9abcdef\t\tz", {Cell("1234567"), Cell("9abcdef"), Cell(""), Cell("z")}, false},
      {"12345678\t\t\t\t\t\t\t\tx",
       {Cell("12345678"), Cell(""), Cell(""), Cell(""), Cell(""), Cell(""), Cell(""), Cell(""), Cell("x")}, false},
      {"\xc9\x89\xc9\x89\xc9\x89\t\xc9\x89\xc9\x89", {Cell("\xc9\x89\xc9\x89\xc9\x89"), Cell("\xc9\x89\xc9\x89")}, false},
      {"abcdefgh\\tij\tklmnopqrs\t\\N", {Cell("abcdefgh\tij"), Cell("klmnopqrs"), Cell()}},
  };
  std::vector<std::optional<std::string_view>> views;
  std::string unescaped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_copy_text_row(c.line, views, unescaped), c.unescaped);
    std::vector<Cell> cells;
    for (const auto& view : views) cells.push_back(view ? Cell(std::string(*view)) : Cell());
    EXPECT_EQ(cells, c.cells);
  }
}

TEST(CopyTextRow, OnePassFindsTabsEscapesAndNonAscii) {
  const struct {
    std::string line;
    std::vector<uint32_t> tabs;
    bool escaped, ascii;
  } cases[] = {
      {"", {}, false, true},
      {"a\tb", {1}, false, true},
      {"\t\t", {0, 1}, false, true},
      {"\\N", {}, true, true},
      {"\xc3\xa9\t1", {2}, false, false},
      // 16-byte blocks and the tail after them.
      {"0123456789abcde\tf0123456789abcde\t\\", {15, 32}, true, true},
      {std::string(31, 'x') + "\x80", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<uint32_t> at(8);
    const auto scan = scan_copy_line(c.line, at.data(), at.size());
    at.resize(std::min(scan.tabs, at.size()));
    EXPECT_EQ(at, c.tabs);
    EXPECT_EQ(scan.escaped, c.escaped);
    EXPECT_EQ(scan.ascii, c.ascii);
  }
  // Each kind of byte at every position of a line of two blocks and a tail.
  for (size_t i = 0; i < 41; ++i) {
    SCOPED_TRACE(i);
    for (const char c : {'\t', '\\', '\xff'}) {
      std::string line(41, 'a');
      line[i] = c;
      uint32_t at = 0;
      const auto scan = scan_copy_line(line, &at, 1);
      EXPECT_EQ(scan.tabs, c == '\t' ? 1u : 0u);
      if (c == '\t') {
        EXPECT_EQ(at, i);
      }
      EXPECT_EQ(scan.escaped, c == '\\');
      EXPECT_EQ(scan.ascii, c != '\xff');
    }
  }
  // More tabs than room: all counted, the first ones kept.
  uint32_t at[2] = {0, 0};
  EXPECT_EQ(scan_copy_line("a\tb\tc\td", at, 2).tabs, 3u);
  EXPECT_EQ(at[0], 1u);
  EXPECT_EQ(at[1], 3u);
}

}  // namespace
}  // namespace veltrane::pg
