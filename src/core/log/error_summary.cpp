#include "core/log/error_summary.hpp"

#include <array>
#include <regex>

namespace veltrane::log {

namespace {

struct Cut {
  const char* pattern;
  const char* replacement;  // `[...]` stands for the statement's text
};

// Where each engine quotes the statement, or a value of it, on an error's
// first line; `[...]` stands for what is cut out.
constexpr std::array kCuts{
    // MySQL and MariaDB: the statement from the error on; "at line N" stays.
    Cut{R"((^|\s)near '.*' at line (\d+))", "$1near [...] at line $2"},
    // PostgreSQL and DuckDB ("at or near"), SQLite (near "x": syntax error).
    Cut{R"((^|\s)near ".*")", "$1near [...]"},
    // ClickHouse's syntax error: the token and the rest of the statement.
    Cut{R"((failed at position \d+) \(.*?\)( \(line \d+, col \d+\))?: .*?(\. Expected |\. \([A-Z0-9_]+\)$|$))",
        "$1$2: [...]$3"},
    // ClickHouse's analyzer: the query of the scope; the error code stays.
    Cut{R"(( [Ii]n scope ).*?((\. \([A-Z0-9_]+\))?)$)", "$1[...]$2"},
    // A value that does not convert: DuckDB's and ClickHouse's "string '...' to/as",
    // PostgreSQL's invalid input, MySQL's incorrect value, SQLite's token.
    Cut{R"((string) '.*?' (as|to) )", "$1 [...] $2 "},
    Cut{R"((invalid input (?:syntax|value) for [^:]*): ".*")", "$1: [...]"},
    Cut{R"((Incorrect \w+ value): '.*' (for column))", "$1: [...] $2"},
    Cut{R"((unrecognized token): ".*")", "$1: [...]"},
};

const std::vector<std::regex>& cut_patterns() {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    for (const Cut& cut : kCuts) out.emplace_back(cut.pattern, std::regex::ECMAScript | std::regex::optimize);
    return out;
  }();
  return patterns;
}

// PostgreSQL's and DuckDB's "LINE n: <excerpt>" with a caret under the
// error on the next line: " (line n, column c)". An excerpt cut short at
// its front ("...") has no column to tell.
std::string position(std::string_view text) {
  static const std::regex excerpt(R"(\nLINE (\d+): (.*)\n( *)\^)", std::regex::ECMAScript);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, excerpt)) return {};
  std::string out = " (line " + m[1].str();
  const size_t prefix = std::string_view("LINE : ").size() + static_cast<size_t>(m.length(1));
  const size_t caret = static_cast<size_t>(m.length(3));
  if (!m[2].str().starts_with("...") && caret >= prefix) out += ", column " + std::to_string(caret - prefix + 1);
  return out + ")";
}

}  // namespace

std::string error_summary(std::string_view error_text) {
  std::string first(error_text.substr(0, error_text.find('\n')));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\t')) first.pop_back();
  for (size_t i = 0; i < kCuts.size(); ++i) first = std::regex_replace(first, cut_patterns()[i], kCuts[i].replacement);
  return first + position(error_text);
}

}  // namespace veltrane::log
