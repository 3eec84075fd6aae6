#include "core/log/error_summary.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace veltrane::log {

namespace {

// An error text is the user's (it quotes their statement, or a name they
// chose) and can be of any length: every cut below scans forward or back
// once, never recursing or backtracking with the text's length, and reads
// no more than these bounds.
constexpr size_t kMaxLine = 4096;      // of the first line: the logger keeps no more
constexpr size_t kMaxExcerpt = 4096;   // searched for the "LINE n:" excerpt after it
constexpr std::string_view kCut = "[...]";

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_code(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || c == '_'; }

size_t digits_end(std::string_view s, size_t from) {
  while (from < s.size() && is_digit(s[from])) ++from;
  return from;
}

// `needle` at the start of the text or after white space.
size_t find_word(std::string_view s, std::string_view needle) {
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1))
    if (at == 0 || is_space(s[at - 1])) return at;
  return std::string_view::npos;
}

// The last `closer` at or after `from` that `follows` accepts from its end on;
// the end of what it accepted is returned beside it.
template <class Follows>
std::optional<std::pair<size_t, size_t>> last_closer(std::string_view s, size_t from, std::string_view closer,
                                                     Follows follows) {
  for (size_t at = s.rfind(closer); at != std::string_view::npos && at >= from;
       at = at == 0 ? std::string_view::npos : s.rfind(closer, at - 1)) {
    if (auto end = follows(at + closer.size())) return std::pair{at, *end};
  }
  return std::nullopt;
}

std::optional<size_t> accept_any(size_t end) { return end; }

// The statement's text lies in [from, to): it becomes `[...]`. Without the
// end of the quote (cut off, or never closed) the rest of the line goes.
void cut_out(std::string& line, size_t from, std::optional<size_t> to) {
  line.replace(from, (to ? *to : line.size()) - from, kCut);
}

// MySQL and MariaDB: near '<statement from the error on>' at line N.
void cut_mysql_near(std::string& line) {
  constexpr std::string_view open = "near '";
  const size_t at = find_word(line, open);
  if (at == std::string::npos) return;
  const size_t from = at + open.size() - 1;  // the quote goes with the text
  auto close = last_closer(line, from + 1, "' at line ", [&](size_t end) -> std::optional<size_t> {
    const size_t digits = digits_end(line, end);
    if (digits == end) return std::nullopt;
    return end;
  });
  if (!close) return cut_out(line, from, std::nullopt);
  // "near [...] at line N": keep the space before "at".
  line.replace(from, close->first + 1 - from, kCut);
}

// A double-quoted excerpt that runs to the line's last double quote:
// PostgreSQL's and DuckDB's (at or) near "...", SQLite's near "x": syntax
// error and unrecognized token: "...", PostgreSQL's invalid input: "...".
void cut_to_last_double_quote(std::string& line, size_t quote) {
  const size_t close = line.rfind('"');
  cut_out(line, quote, close > quote ? std::optional<size_t>(close + 1) : std::nullopt);
}

void cut_near_double_quote(std::string& line) {
  const size_t at = find_word(line, "near \"");
  if (at != std::string::npos) cut_to_last_double_quote(line, at + 5);
}

void cut_unrecognized_token(std::string& line) {
  const size_t at = line.find("unrecognized token: \"");
  if (at != std::string::npos) cut_to_last_double_quote(line, at + 20);
}

// PostgreSQL: invalid input syntax (or value) for <type>: "<value>".
void cut_invalid_input(std::string& line) {
  constexpr std::string_view open = "invalid input ";
  size_t colon = 0;
  for (size_t at = line.find(open); at != std::string::npos; at = line.find(open, at + 1)) {
    size_t p = at + open.size();
    if (line.compare(p, 11, "syntax for ") == 0) p += 11;
    else if (line.compare(p, 10, "value for ") == 0) p += 10;
    else continue;
    // The type runs to the first colon; occurrences before it share it.
    if (colon < p) colon = line.find(':', p);
    if (colon == std::string::npos) return;
    if (line.compare(colon, 3, ": \"") == 0) return cut_to_last_double_quote(line, colon + 2);
  }
}

// ClickHouse's ") (CODE)" at the line's end: where it begins, or none.
std::optional<size_t> error_code_suffix(std::string_view line) {
  if (line.empty() || line.back() != ')') return std::nullopt;
  const size_t open = line.rfind(". (");
  if (open == std::string_view::npos || open + 3 >= line.size() - 1) return std::nullopt;
  for (size_t i = open + 3; i + 1 < line.size(); ++i)
    if (!is_code(line[i])) return std::nullopt;
  return open;
}

// " (line N, col M)" from `at`: its end, or none.
std::optional<size_t> line_and_column(std::string_view s, size_t at) {
  if (s.compare(at, 7, " (line ") != 0) return std::nullopt;
  size_t p = digits_end(s, at + 7);
  if (p == at + 7 || s.compare(p, 6, ", col ") != 0) return std::nullopt;
  const size_t digits = p + 6;
  p = digits_end(s, digits);
  if (p == digits || p >= s.size() || s[p] != ')') return std::nullopt;
  return p + 1;
}

// ClickHouse's syntax error: "failed at position N ('<token>') [(line N,
// col M)]: <rest of the statement>" up to ". Expected ", the error code at
// the end, or the end.
void cut_clickhouse_syntax(std::string& line) {
  constexpr std::string_view open = "failed at position ";
  const size_t at = line.find(open);
  if (at == std::string::npos) return;
  const size_t number_end = digits_end(line, at + open.size());
  if (number_end == at + open.size() || line.compare(number_end, 2, " (") != 0) return;
  // The token is the shortest run up to a ")" that the rest accepts.
  for (size_t close = line.find(')', number_end + 2); close != std::string::npos; close = line.find(')', close + 1)) {
    size_t p = close + 1;
    std::string position;
    if (auto end = line_and_column(line, p)) {
      position = line.substr(p, *end - p);
      p = *end;
    }
    if (line.compare(p, 2, ": ") != 0) continue;
    const size_t text = p + 2;
    size_t stop = line.find(". Expected ", text);
    if (stop == std::string::npos) {
      const auto code = error_code_suffix(line);
      stop = code && *code >= text ? *code : line.size();
    }
    line.replace(number_end, stop - number_end, position + ": " + std::string(kCut));
    return;
  }
  // No end of the token: the rest is the statement's.
  line.replace(number_end, line.size() - number_end, ": " + std::string(kCut));
}

// ClickHouse's analyzer: " in scope <query>" up to the error code at the end.
void cut_clickhouse_scope(std::string& line) {
  size_t at = std::min(line.find(" in scope "), line.find(" In scope "));
  if (at == std::string::npos) return;
  const size_t text = at + 10;
  const auto code = error_code_suffix(line);
  cut_out(line, text, code && *code >= text ? code : std::nullopt);
}

// DuckDB's and ClickHouse's "string '<value>' to|as ", every one of them.
void cut_string_values(std::string& line) {
  constexpr std::string_view open = "string '";
  for (size_t at = line.find(open); at != std::string::npos; at = line.find(open, at + 1)) {
    const size_t value = at + open.size() - 1;
    const size_t to = line.find("' to ", value + 1);
    const size_t as = line.find("' as ", value + 1);
    const size_t close = std::min(to, as);
    if (close == std::string::npos) return cut_out(line, value, std::nullopt);
    line.replace(value, close + 1 - value, kCut);
  }
}

// MySQL's Incorrect <type> value: '<value>' for column.
void cut_incorrect_value(std::string& line) {
  constexpr std::string_view open = "Incorrect ";
  for (size_t at = line.find(open); at != std::string::npos; at = line.find(open, at + 1)) {
    size_t p = at + open.size();
    const size_t word = p;
    while (p < line.size() && is_word(line[p])) ++p;
    if (p == word || line.compare(p, 9, " value: '") != 0) continue;
    const size_t value = p + 8;
    auto close = last_closer(line, value + 1, "' for column", accept_any);
    return cut_out(line, value, close ? std::optional<size_t>(close->first + 1) : std::nullopt);
  }
}

// PostgreSQL's and DuckDB's "LINE n: <excerpt>" with a caret under the
// error on the next line: " (line n, column c)". An excerpt cut short at
// its front ("...") has no column to tell.
std::string position(std::string_view text) {
  constexpr std::string_view open = "\nLINE ";
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const size_t number = at + open.size();
    const size_t number_end = digits_end(text, number);
    if (number_end == number || text.compare(number_end, 2, ": ") != 0) continue;
    const size_t excerpt = number_end + 2;
    const size_t excerpt_end = text.find('\n', excerpt);
    if (excerpt_end == std::string_view::npos) return {};
    size_t caret = excerpt_end + 1;
    while (caret < text.size() && text[caret] == ' ') ++caret;
    if (caret >= text.size() || text[caret] != '^') continue;
    std::string out = " (line " + std::string(text.substr(number, number_end - number));
    const size_t prefix = excerpt - (at + 1);
    const size_t indent = caret - (excerpt_end + 1);
    if (text.compare(excerpt, 3, "...") != 0 && indent >= prefix) out += ", column " + std::to_string(indent - prefix + 1);
    return out + ")";
  }
  return {};
}

// Where each engine quotes the statement, or a value of it, on an error's
// first line; in this order.
constexpr std::array kCuts{
    cut_mysql_near,         cut_near_double_quote, cut_clickhouse_syntax, cut_clickhouse_scope,
    cut_string_values,      cut_invalid_input,     cut_incorrect_value,   cut_unrecognized_token,
};

// Names are short and statements long: a quoted run longer than any name
// (an identifier ClickHouse quotes from a statement, a value) is the
// statement's text whatever the engine's wording around it. A quote that
// does not close is left alone (an apostrophe in the prose), unless the line
// was cut short, when its run may be the statement going on past the cut.
constexpr size_t kLongestName = 64;

void cut_long_quotes(std::string& line, bool cut_short) {
  std::string out;
  out.reserve(line.size());
  std::array<bool, 3> unclosed{};  // no closing ` ' " after the last look
  constexpr std::string_view quotes = "`'\"";
  size_t i = 0;
  while (i < line.size()) {
    const size_t kind = quotes.find(line[i]);
    if (kind == std::string_view::npos || unclosed[kind]) {
      out.push_back(line[i++]);
      continue;
    }
    const size_t close = line.find(line[i], i + 1);
    if (close == std::string::npos) {
      unclosed[kind] = true;
      if (cut_short && line.size() - i - 1 > kLongestName) {
        out += kCut;
        break;
      }
      out.push_back(line[i++]);
      continue;
    }
    if (close - i - 1 > kLongestName) out += kCut;
    else out.append(line, i, close + 1 - i);
    i = close + 1;
  }
  line = std::move(out);
}

// The end of the longest prefix of `s` of at most `limit` bytes that does
// not split a UTF-8 sequence.
size_t character_boundary(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

}  // namespace

std::string error_summary(std::string_view error_text) {
  const size_t line_end = std::min(error_text.find('\n'), error_text.size());
  std::string first(error_text.substr(0, character_boundary(error_text.substr(0, line_end), kMaxLine)));
  const bool cut_short = first.size() < line_end;
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\t')) first.pop_back();
  for (auto cut : kCuts) cut(first);
  cut_long_quotes(first, cut_short);
  if (cut_short && !first.ends_with(kCut)) first += " " + std::string(kCut);
  const std::string_view after = error_text.substr(line_end);
  return first + position(after.substr(0, kMaxExcerpt));
}

}  // namespace veltrane::log
