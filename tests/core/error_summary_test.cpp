// Engines' error texts as the log keeps them at the default level: no text
// of the statement, the first line and the error's position. The texts are
// the engines' own (DuckDB, PostgreSQL, MariaDB, SQLite, chDB), each from a
// statement holding the word "hunter2".
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/log/error_summary.hpp"
#include "core/log/failure_log.hpp"

using namespace veltrane;

namespace {

// The engine field is only a label for failure messages; error_summary gets the text alone and has
// to recognise the wording by itself.
struct Case {
  const char* engine;
  std::string text;
  std::string summary;
};

// Where a caret line follows the excerpt, the expected column is the caret's offset less the "LINE
// n: " prefix, counted from 1: in the first row the caret stands after 30 spaces and the prefix
// takes 8, so 30 - 8 + 1 = 23, where fruits begins. An excerpt that starts with "..." has lost its
// front, so that row expects the line without a column. Quoted names such as "fruits" stay after
// "relation" but a quoted text after "at or near" is cut, so the words around a quote decide, not
// the quote.
const std::vector<Case>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Case> all = {
      {"DuckDB catalog",
       "Catalog Error: Table with name fruits does not exist!\nDid you mean \"pragma_database_list\"?\n\n"
       "LINE 1: select 'hunter2' from fruits\n                              ^",
       "Catalog Error: Table with name fruits does not exist! (line 1, column 23)"},
      {"DuckDB parser", "Parser Error: syntax error at or near \"hunter2\"\n\nLINE 1: selec hunter2\n              ^",
       "Parser Error: syntax error at or near [...] (line 1, column 7)"},
      {"DuckDB conversion",
       "Conversion Error: Could not convert string 'hunter2' to INT32\n\nLINE 1: select 'hunter2'::int\n"
       "                        ^",
       "Conversion Error: Could not convert string [...] to INT32 (line 1, column 17)"},
      {"PostgreSQL",
       "ERROR:  relation \"fruits\" does not exist\nLINE 2: from fruits where secret = 'hunter2'\n             ^\n",
       "ERROR:  relation \"fruits\" does not exist (line 2, column 6)"},
      {"PostgreSQL conversion",
       "ERROR:  invalid input syntax for type integer: \"hunter2\"\nLINE 1: select 'hunter2'::int\n"
       "               ^\n",
       "ERROR:  invalid input syntax for type integer: [...] (line 1, column 8)"},
      {"PostgreSQL, excerpt cut at its front",
       "ERROR:  syntax error at or near \"hunter2\"\nLINE 1: ...aaaaaaaaaaaaaaaaaaaaa hunter2\n"
       "                                                             ^\n",
       "ERROR:  syntax error at or near [...] (line 1)"},
      {"MariaDB syntax",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version "
       "for the right syntax to use near 'BYY 'hunter2'' at line 1",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version "
       "for the right syntax to use near [...] at line 1"},
      {"MariaDB value", "Incorrect integer value: 'hunter2' for column `test`.`t`.`a` at row 1",
       "Incorrect integer value: [...] for column `test`.`t`.`a` at row 1"},
      {"SQLite syntax", "near \"hunter2\": syntax error", "near [...]: syntax error"},
      {"SQLite token", "unrecognized token: \"'hunter2\"", "unrecognized token: [...]"},
      {"chDB syntax",
       "Code: 62. DB::Exception: Syntax error: failed at position 7 ('hunter2'): 'hunter2'. Expected one of: "
       "token sequence, Dot, end of query. (SYNTAX_ERROR)",
       "Code: 62. DB::Exception: Syntax error: failed at position 7: [...]. Expected one of: token sequence, Dot, "
       "end of query. (SYNTAX_ERROR)"},
      {"chDB syntax over lines",
       "Code: 62. DB::Exception: Syntax error: failed at position 30 ('hunter2') (line 2, col 5): 'hunter2'\n"
       "from t. Expected one of: Comma. (SYNTAX_ERROR)",
       "Code: 62. DB::Exception: Syntax error: failed at position 30 (line 2, col 5): [...]"},
      {"chDB analyzer",
       "Code: 60. DB::Exception: Unknown table expression identifier 'fruits' in scope SELECT 'hunter2' FROM "
       "fruits. (UNKNOWN_TABLE)",
       "Code: 60. DB::Exception: Unknown table expression identifier 'fruits' in scope [...]. (UNKNOWN_TABLE)"},
      {"chDB conversion",
       "Code: 6. DB::Exception: Cannot parse string 'hunter2' as Int32: syntax error at begin of string. Note: "
       "there are toInt32OrZero and toInt32OrNull functions, which returns zero/NULL instead of throwing "
       "exception: In scope SELECT CAST('hunter2', 'Int32'). (CANNOT_PARSE_TEXT)",
       "Code: 6. DB::Exception: Cannot parse string [...] as Int32: syntax error at begin of string. Note: there "
       "are toInt32OrZero and toInt32OrNull functions, which returns zero/NULL instead of throwing exception: In "
       "scope [...]. (CANNOT_PARSE_TEXT)"},
      {"a text of one line", "connection lost", "connection lost"},
      {"the user's cancel", "operation_cancelled_by_user", "operation_cancelled_by_user"},
  };
  return all;
}

}  // namespace

TEST(ErrorSummary, EnginesErrorTexts) {
  for (const auto& c : cases()) {
    const std::string summary = log::error_summary(c.text);
    EXPECT_EQ(summary, c.summary) << c.engine;
    // Checked apart from the exact comparison, so a row whose expected summary itself held the
    // word would fail too.
    EXPECT_EQ(summary.find("hunter2"), std::string::npos) << c.engine;
  }
}

// A statement of any length: each engine's text of it, and texts whose quote
// never closes or closes beyond what the summary reads. The summary is
// bounded, holds no part of the statement, and nothing recurses with the
// text's length (a 30,000-character statement crashed a backtracking regex).
TEST(ErrorSummary, LongStatementsAreCutWithoutRecursing) {
  // Each shape wraps a statement of any length in one engine's wording.
  struct Shape {
    const char* engine;
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::string (*text)(const std::string& statement);
  };
  const Shape shapes[] = {
      {"PostgreSQL", [](const std::string& x) {
         // The statement stands twice, in the message and in the LINE excerpt, so both places have
         // to lose it. The single quote inside the double ones is never closed.
         return "ERROR:  unterminated quoted string at or near \"'" + x + "\"\nLINE 1: SELECT 1 WHERE 'a' = '" + x +
                "\n                              ^\n";
       }},
      {"PostgreSQL token", [](const std::string& x) {
         return "ERROR:  syntax error at or near \"" + x + "\"\nLINE 1: " + x + "\n        ^\n";
       }},
      {"MariaDB", [](const std::string& x) {
         // Of the two quotes in a row the first opens MariaDB's quotation and the second belongs
         // to the statement. Ending the cut at the next quote would remove an empty text and leave
         // the statement standing.
         return "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server "
                "version for the right syntax to use near ''" + x + "' at line 1";
       }},
      {"SQLite", [](const std::string& x) { return "unrecognized token: \"'" + x + "\""; }},
      {"DuckDB", [](const std::string& x) {
         // As for PostgreSQL, but with an empty line before the excerpt, as DuckDB writes it.
         return "Parser Error: unterminated quoted string at or near \"'" + x + "\"\n\nLINE 1: SELECT 1 WHERE 'a' = '" +
                x + "\n                              ^";
       }},
      {"chDB", [](const std::string& x) {
         // Both copies of the statement are on the first line, in the brackets and after the
         // colon, so dropping the later lines would not be enough.
         return "Code: 62. DB::Exception: Syntax error: failed at position 22 (''" + x + "): '" + x +
                ". Expected one of: string literal. (SYNTAX_ERROR)";
       }},
      {"chDB analyzer", [](const std::string& x) {
         // The long name stands in backquotes and again after "in scope". Backquotes alone do not
         // decide: the MariaDB value row above keeps its backquoted column name.
         return "Code: 47. DB::Exception: Unknown expression identifier `" + x + "` in scope SELECT " + x +
                ". (UNKNOWN_IDENTIFIER)";
       }},
      {"MariaDB name", [](const std::string& x) { return "Table 'test." + x + "' doesn't exist"; }},
      {"a quote that never closes", [](const std::string& x) { return "Parser Error: at or near \"" + x; }},
      {"a conversion", [](const std::string& x) {
         // The quoted value is followed by more of the message, so its closing quote may lie far
         // beyond the start of the text.
         return "Conversion Error: Could not convert string '" + x + "' to INT32";
       }},
  };
  // The shortest length fits well inside the size limit checked below, so there the statement has
  // to be recognised and removed; cutting by length alone would leave it in. The longer ones test
  // the bound and the depth of the call stack.
  for (const size_t length : {1'000u, 27'500u, 100'000u}) {
    // One repeated letter makes any remainder of the statement easy to find, wherever the cut
    // falls.
    const std::string statement(length, 'x');
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.engine) + " at " + std::to_string(length));
      const std::string summary = log::error_summary(shape.text(statement));
      EXPECT_LE(summary.size(), 4200u);
      // Eight letters in a row are searched because the engines' own words, such as "syntax" and
      // "exist", hold a single x. A failure prints 200 characters at most, to keep the log
      // readable.
      EXPECT_EQ(summary.find("xxxxxxxx"), std::string::npos) << summary.substr(0, 200);
    }
  }
  // A first line of no statement longer than the summary reads is cut, and
  // says so.
  const std::string named = "client None for database " + std::string(50'000, 'n') + " not loaded";
  // No quote or engine wording marks anything to remove here, so the length limit alone has to
  // act.
  const std::string summary = log::error_summary(named);
  // The 25 characters are the whole text before the long name, which shows that the cut takes the
  // end and keeps the beginning.
  EXPECT_EQ(summary.substr(0, 25), "client None for database ");
  EXPECT_TRUE(summary.ends_with(" [...]"));
  EXPECT_LE(summary.size(), 4200u);
}

// The level follows the kind of error, not its text: the same generic message is a warning until
// expected() marks it, and then it drops to Debug. A cancel by the user and a request for
// credentials are Info, as the user takes part in both, while a lost connection stays a warning.
TEST(FailureLevel, FaultsWarnOrdinaryOutcomesDoNot) {
  EXPECT_EQ(log::failure_level(Error::generic("Could not load password")), log::Level::Warn);
  EXPECT_EQ(log::failure_level(Error::generic("Could not load password").expected()), log::Level::Debug);
  EXPECT_EQ(log::failure_level(Error::operation_cancelled_by_user()), log::Level::Info);
  EXPECT_EQ(log::failure_level(Error::needs_ssh_credentials()), log::Level::Info);
  EXPECT_EQ(log::failure_level(Error::connection_lost()), log::Level::Warn);
}
