#include "pg/connection/copy_statement.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "sql_parser/tokenizer.hpp"

namespace veltrane::pg {

namespace {

using sql_parser::Token;
using sql_parser::TokenKind;

bool is_word(const Token& token, std::string_view word) {
  if (!token.is(TokenKind::Word) || token.quoted || token.text.size() != word.size()) return false;
  return std::equal(word.begin(), word.end(), token.text.begin(), [](char w, char t) {
    return w == std::toupper(static_cast<unsigned char>(t));
  });
}

// Words that make a query write or lock rows: SELECT INTO, a data-modifying
// WITH, a locking clause.
bool writes_or_locks(const Token& token) {
  for (std::string_view word : {"INTO", "INSERT", "UPDATE", "DELETE", "MERGE", "SHARE"}) {
    if (is_word(token, word)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> copy_out_statement(std::string_view query) {
  const auto tokens = sql_parser::tokenize(query, sql_parser::DialectKind::PostgreSql);
  if (!tokens) return std::nullopt;
  const auto is_semicolon = [&](const Token& t) { return t.is(TokenKind::Other) && query[t.offset] == ';'; };

  const Token* first = nullptr;
  std::optional<size_t> end;  // of the statement: its first trailing semicolon
  for (const auto& token : *tokens) {
    if (token.is(TokenKind::Whitespace)) continue;
    if (is_semicolon(token)) {
      if (!first) return std::nullopt;
      if (!end) end = token.offset;
      continue;
    }
    // Text after a semicolon: a second statement.
    if (end) return std::nullopt;
    if (!first && !token.is(TokenKind::LParen)) first = &token;
    if (writes_or_locks(token)) return std::nullopt;
  }
  if (!first) return std::nullopt;
  if (!is_word(*first, "SELECT") && !is_word(*first, "WITH") && !is_word(*first, "VALUES") &&
      !is_word(*first, "TABLE")) {
    return std::nullopt;
  }
  return "COPY (\n" + std::string(query.substr(0, end.value_or(query.size()))) + "\n) TO STDOUT";
}

}  // namespace veltrane::pg
