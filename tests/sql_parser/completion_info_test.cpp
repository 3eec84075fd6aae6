// Completion information over the editor's typical statements.
#include "sql_parser/completion_info.hpp"

#include <gtest/gtest.h>

namespace veltrane::sql_parser {
namespace {

// No real column reaches this value, so it can share the field with true cursor positions without
// clashing with one.
constexpr uint64_t kEnd = UINT64_MAX;  // stands for "after the last character"

struct Case {
  const char* query;
  // With kEnd the line given here is ignored too and both values are worked out from the text; the
  // line counts only when a real column is given.
  uint64_t line, column;  // column kEnd: end of the text
  std::vector<Identifier> identifiers;
  // No value means that there is no qualifier to complete at the cursor, which the comparison
  // keeps apart from an empty list.
  std::optional<std::vector<std::string>> path;
  PreferredSuggestion suggestion;
};

// Gives the 1-based column just after the last character, counted within the last line since a
// newline starts again at 1. UTF-8 continuation bytes (top bits 10) are skipped, so "ü", bytes C3
// BC, adds one. "SELECT a." has 9 characters and gives 10.
uint64_t end_column(std::string_view q) {
  uint64_t col = 1;
  for (char c : q) {
    if (c == '\n') col = 1;
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
  }
  return col;
}
uint64_t end_line(std::string_view q) { return 1 + std::count(q.begin(), q.end(), '\n'); }

using PS = PreferredSuggestion;

void PrintTo(const Identifier& id, std::ostream* os) {
  *os << "{[";
  for (const auto& p : id.identifier) *os << p << ",";
  *os << "], " << id.alias.value_or("null") << "}";
}
using Ids = std::vector<Identifier>;
using Path = std::vector<std::string>;

// The identifiers come from the whole text, while the path and the suggestion depend on the
// cursor. "SELECT * FROM users" at 1,1 therefore still lists users but suggests Unknown. In
// "SELECT t. FROM users t" column 10 is the place right after the period, so the path is t.
TEST(CompletionInfo, ExampleTable) {
  const std::vector<Case> cases = {
      {"", 1, 1, {}, std::nullopt, PS::Unknown},
      {"SELECT 'abc", 1, kEnd, {}, std::nullopt, PS::Unknown},
      {"SELECT t. FROM users t", 1, 10, Ids{{{"users"}, "t"}}, Path{"t"}, PS::ColumnsForSelect},
      {"SELECT users.id FROM public.users", 1, kEnd, Ids{{{"public", "users"}, std::nullopt}}, Path{"public"},
       PS::TablesAndViews},
      {"SELECT * FROM orders o JOIN users u ON u.id = o.user_id WHERE ", 1, kEnd,
       Ids{{{"orders"}, "o"}, {{"users"}, "u"}}, std::nullopt, PS::Columns},
      {"FROM users AS u", 1, kEnd, Ids{{{"users"}, "u"}}, std::nullopt, PS::TablesAndViews},
      {"FROM users user, orders", 1, kEnd, Ids{{{"users"}, "user"}}, std::nullopt, PS::TablesAndViews},
      {"INSERT INTO users (id, name) VALUES", 1, kEnd, Ids{{{"users"}, std::nullopt}}, std::nullopt,
       PS::TablesAndViews},
      {"CREATE TABLE ", 1, kEnd, {}, std::nullopt, PS::None},
      {"CREATE VIEW ", 1, kEnd, {}, std::nullopt, PS::None},
      {"DROP TABLE ", 1, kEnd, {}, std::nullopt, PS::Tables},
      {"SELECT a AS ", 1, kEnd, {}, std::nullopt, PS::None},
      {"SELECT count(", 1, kEnd, {}, std::nullopt, PS::ColumnsForSelect},
      {"SELECT * FROM (", 1, kEnd, {}, std::nullopt, PS::Unknown},
      // Beyond the basic table.
      {"SELECT a.b.c", 1, kEnd, Ids{{{"a", "b"}, std::nullopt}}, Path{"a", "b"}, PS::ColumnsForSelect},
      {"SELECT a.", 1, kEnd, {}, Path{"a"}, PS::ColumnsForSelect},
      {"SELECT abc", 1, kEnd, {}, std::nullopt, PS::ColumnsForSelect},
      {"SELECT u.id FROM users u", 1, kEnd, Ids{{{"u"}, std::nullopt}, {{"users"}, "u"}}, std::nullopt,
       PS::TablesAndViews},
      {"SELECT * FROM users", 1, 1, Ids{{{"users"}, std::nullopt}}, std::nullopt, PS::Unknown},
      {"SELECT *\nFROM a\nJOIN b ON a.x = b.y\nWHERE ", 4, kEnd, Ids{{{"a"}, std::nullopt}, {{"b"}, std::nullopt}},
       std::nullopt, PS::Columns},
      {"SELECT * FROM t LIMIT ", 1, kEnd, Ids{{{"t"}, std::nullopt}}, std::nullopt, PS::None},
      // After a closing parenthesis no alias is expected: the subquery's alias reads as a name.
      {"SELECT x FROM (SELECT y FROM inner_t) s WHERE ", 1, kEnd,
       Ids{{{"inner_t"}, std::nullopt}, {{"s"}, std::nullopt}}, std::nullopt,
       PS::Columns},
      {"UPDATE accounts SET ", 1, kEnd, Ids{{{"accounts"}, std::nullopt}}, std::nullopt, PS::TablesAndViews},
      {"SELECT select.x FROM t", 1, kEnd, Ids{{{"select"}, std::nullopt}, {{"t"}, std::nullopt}}, std::nullopt,
       PS::TablesAndViews},
      {"SELECT * FROM \"My Table\" m WHERE m.", 1, kEnd, Ids{{{"My Table"}, "m"}}, Path{"m"}, PS::Columns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Line and column must be replaced together: an end column measured on the last line would
    // point elsewhere if paired with the line of the table.
    const uint64_t line = c.column == kEnd ? end_line(c.query) : c.line;
    const uint64_t column = c.column == kEnd ? end_column(c.query) : c.column;
    const auto info = get_completion_info(c.query, "postgresql", line, column);
    // The lists are compared in order, so names must come out in order of first appearance:
    // "SELECT u.id FROM users u" gives the qualifier u first and then users with its alias.
    EXPECT_EQ(info.identifiers, c.identifiers);
    EXPECT_EQ(info.suggest_entities_for_identifier, c.path);
    EXPECT_EQ(info.preferred_suggestion, c.suggestion);
  }
}

TEST(CompletionInfo, CursorPastTheEndSeesEveryToken) {
  const auto info = get_completion_info("SELECT t.", "generic", 99, 1);
  EXPECT_EQ(info.suggest_entities_for_identifier, Path{"t"});
}

TEST(CompletionInfo, ColumnsCountCharactersNotBytes) {
  // "ü" is two bytes; the period after "ü" sits at column 10.
  const auto info = get_completion_info("SELECT ü. FROM x", "generic", 1, 10);
  // In characters "ü" is column 8, the period is column 9 and the cursor at 10 stands right behind
  // it. If bytes were counted, the period would start at 10 and not yet lie before the cursor.
  EXPECT_EQ(info.suggest_entities_for_identifier, Path{"ü"});
}

TEST(CompletionInfo, DialectDecidesQuoting) {
  // In MySQL double quotes are strings, backticks identifiers.
  auto mysql = get_completion_info("SELECT * FROM `orders` o WHERE ", "MySQL", 1, 32);
  // The mixed-case name "MySQL" selects the same quoting rules as "mysql" below. The text has 31
  // characters, so column 32 is its end.
  EXPECT_EQ(mysql.identifiers, (Ids{{{"orders"}, "o"}}));
  auto mysql_dq = get_completion_info("SELECT * FROM \"orders\" o", "mysql", 1, 25);
  // As the double-quoted text is a string here, o is the first word after FROM and becomes the
  // name itself, without an alias.
  EXPECT_EQ(mysql_dq.identifiers, (Ids{{{"o"}, std::nullopt}}));
  // Unknown dialect names fall back to the generic rules.
  auto oracle = get_completion_info("SELECT * FROM \"orders\" o", "oracle", 1, 25);
  // The same text and cursor as in the MySQL case, but now the quotes mark an identifier, so o
  // goes back to being its alias.
  EXPECT_EQ(oracle.identifiers, (Ids{{{"orders"}, "o"}}));
}

// Fixes the key names and the spelling of the suggestion. Comparing parsed JSON rather than text
// leaves spacing and key order out of it.
TEST(CompletionInfo, JsonForm) {
  const auto info = get_completion_info("SELECT t. FROM users t", "duckdb", 1, 10);
  EXPECT_EQ(to_json(info), nlohmann::json::parse(R"({
    "identifiers": [{"identifier": ["users"], "alias": "t"}],
    "suggest_entities_for_identifier": ["t"],
    "preferred_suggestion": "ColumnsForSelect"})"));
  // Without identifiers the list stays an empty array, whereas a missing path becomes null; a
  // reader of the JSON has to handle both.
  EXPECT_EQ(to_json(get_completion_info("", "", 1, 1)), nlohmann::json::parse(R"({
    "identifiers": [], "suggest_entities_for_identifier": null, "preferred_suggestion": "Unknown"})"));
}

}  // namespace
}  // namespace veltrane::sql_parser
