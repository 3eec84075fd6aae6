/*
 * Judges a script by the first word of each statement, in one pass and without parsing. The scan
 * steps over comments and quoted text, so a semicolon inside them does not end a statement.
 * `begun` carries the state between steps: an accepted first word sets it, a semicolon clears it.
 * The first statement that opens with something else ends the scan with false.
 */
#include "chdb_lib/query_text.hpp"

#include <array>
#include <cctype>
#include <string>

namespace chdb_lib {

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool reads(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kReads = {"SELECT",  "WITH",   "SHOW", "DESCRIBE", "DESC",
                                                             "EXPLAIN", "EXISTS", "USE",  "SET"};
  std::string upper(word);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto r : kReads) {
    if (upper == r) return true;
  }
  return false;
}

}  // namespace

bool only_reads(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  // Whether the statement being scanned has shown its first word yet.
  bool begun = false;
  while (i < n) {
    const char c = s[i];
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      // An unclosed comment runs to the end.
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      if (!begun) return false;
      // A backslash escapes the next character; a doubled quote is one.
      for (++i; i < n; ++i) {
        if (s[i] == '\\') {
          // May step past the end after a final backslash; the loop conditions allow for it.
          ++i;
        } else if (s[i] == c) {
          if (i + 1 < n && s[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
      ++i;
    } else if (c == ';') {
      begun = false;
      ++i;
    } else if (!begun && is_word_char(c)) {
      size_t end = i;
      while (end < n && is_word_char(s[end])) ++end;
      // The whole word counts: `SELECT1` is refused, and so is the second statement of `SELECT 1;
      // DROP TABLE t`.
      if (!reads(s.substr(i, end - i))) return false;
      begun = true;
      i = end;
    } else if (!begun && c != '(' && std::isspace(static_cast<unsigned char>(c)) == 0) {
      return false;
    } else {
      ++i;
    }
  }
  // Text without a statement, such as an empty one, gives true as well.
  return true;
}

}  // namespace chdb_lib
