// The four scans behind completion information, over one token list: names
// (with a keyword stack per parenthesis level), names to identifiers (in
// identifier_merge), the dotted path before the cursor, and the suggestion (a
// stack per level).
#include "sql_parser/completion_info.hpp"

#include <algorithm>

#include "sql_parser/identifier_merge.hpp"
#include "sql_parser/tokenizer.hpp"

namespace veltrane::sql_parser {

namespace {

using Keyword = std::optional<std::string_view>;

// The comparison is case-sensitive. That works because a token's `keyword` is the upper-case entry
// of the keyword table, whatever case the query used.
bool in_set(std::string_view kw, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), kw) != set.end();
}

// While one of these governs the clause, words name tables or columns.
bool is_reference_keyword(std::string_view kw) {
  return in_set(kw, {"FROM", "INTO", "JOIN", "SELECT", "TABLE", "UPDATE", "VIEW", "WHERE"});
}

// Never a name or an alias unless a period follows directly.
bool is_alias_barred(std::string_view kw) {
  return in_set(kw, {"ANALYZE", "AS",     "CLUSTER", "CROSS",     "DISTRIBUTE", "END",     "EXCEPT",
                     "EXPLAIN", "FETCH",  "FOR",     "FROM",      "FULL",       "GROUP",   "HAVING",
                     "INNER",   "INTERSECT", "INTO", "JOIN",      "LATERAL",    "LEFT",    "LIMIT",
                     "NATURAL", "OFFSET", "ON",      "ORDER",     "OUTER",      "PARTITION", "PIVOT",
                     "QUALIFY", "RIGHT",  "SELECT",  "SET",       "SORT",       "TOP",     "UNION",
                     "UNPIVOT", "USING",  "VIEW",    "WHERE",     "WINDOW",     "WITH"});
}

// Index of the nearest token before `i` that is not whitespace.
std::optional<size_t> prev_non_ws(const std::vector<Token>& t, size_t i) {
  while (i > 0) {
    --i;
    if (!t[i].is(TokenKind::Whitespace)) return i;
  }
  return std::nullopt;
}

// Walks the tokens once, left to right. In "SELECT u.id FROM users u", u and id become two parts
// of one name under SELECT, FROM closes that name, users starts the next one under FROM, and the
// last u becomes its alias. An empty builder may remain at the end; merge_identifiers skips names
// without parts.
class NameCollector {
 public:
  explicit NameCollector(const std::vector<Token>& tokens) : t_(tokens) {}

  std::vector<IdentifierBuilder> run() {
    for (size_t i = 0; i < t_.size(); ++i) visit(i);
    return std::move(names_);
  }

 private:
  Keyword top() const { return stack_.empty() ? Keyword{} : stack_.back(); }
  bool in_context() const {
    const Keyword k = top();
    return k && is_reference_keyword(*k);
  }

  // Does nothing while the last builder is still empty, so a run of punctuation adds at most one
  // unused builder.
  void close_current() {
    if (!names_.empty() && !names_.back().empty()) names_.emplace_back();
  }

  void visit(size_t i) {
    const Token& tok = t_[i];
    const bool word = tok.is(TokenKind::Word);
    const bool ws = tok.is(TokenKind::Whitespace);
    // Whitespace leaves the flag set, so the u in "users u" is read as an alias. A period clears
    // it, so the b in "a.b" is appended as a part instead.
    if (!word && !ws) alias_expected_ = false;
    if (!word && !ws && !tok.is(TokenKind::Period)) close_current();

    switch (tok.kind) {
      case TokenKind::LParen:
        // A parenthesis attached to a word, as in "WHERE lower(name)", inherits the clause, so
        // name still counts as a reference. After whitespace, as in "IN (1, 2)", the level has no
        // clause until a keyword inside sets one.
        stack_.push_back(i > 0 && t_[i - 1].is(TokenKind::Whitespace) ? Keyword{} : top());
        break;
      case TokenKind::RParen:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case TokenKind::Word:
        if (is_name_word(i)) {
          name_word(tok);
        } else {
          keyword_word(tok);
        }
        break;
      default:
        break;
    }
  }

  bool is_name_word(size_t i) const {
    const Token& w = t_[i];
    if (!w.keyword) return true;
    // Tested before the barred list, so in "left.id" the word left is a name although LEFT is
    // barred.
    if (i + 1 < t_.size() && t_[i + 1].is(TokenKind::Period)) return true;
    if (is_alias_barred(*w.keyword)) return false;
    // A non-reserved keyword names something only right after a clause
    // keyword, a comma or a period.
    if (i == 0 || !in_context()) return false;
    if (t_[i - 1].is(TokenKind::Period)) return true;
    const auto p = prev_non_ws(t_, i);
    if (!p) return false;
    const Token& prev = t_[*p];
    if (prev.is(TokenKind::Comma)) return true;
    // In "FROM user" the keyword USER follows FROM and so names a table. In "FROM orders date" the
    // word before is a plain name, so date goes to keyword_word, which stores it as the alias.
    return prev.is(TokenKind::Word) && prev.keyword && is_reference_keyword(*prev.keyword);
  }

  void name_word(const Token& w) {
    if (!in_context()) return;
    if (names_.empty()) names_.emplace_back();
    // After AS the last builder may have no parts: "FROM (SELECT 1) AS x" stores x in an empty
    // builder, which the merge then drops.
    if (alias_expected_) {
      names_.back().alias = w.text;
      names_.emplace_back();
      alias_expected_ = false;
    } else {
      names_.back().parts.push_back(w.text);
      names_.back().clause = top();
      alias_expected_ = true;
    }
  }

  void keyword_word(const Token& w) {
    const std::string_view kw = *w.keyword;
    // Returns before the stack changes. If AS became the clause, the alias in "FROM t AS x" would
    // stand outside a reference clause and be lost.
    if (kw == "AS") {
      alias_expected_ = true;
      return;
    }
    if (alias_expected_ && !is_alias_barred(kw) && !names_.empty()) names_.back().alias = w.text;
    close_current();
    if (stack_.empty()) {
      stack_.push_back(w.keyword);
    } else {
      stack_.back() = w.keyword;
    }
    alias_expected_ = false;
  }

  const std::vector<Token>& t_;
  std::vector<IdentifierBuilder> names_;
  std::vector<Keyword> stack_;
  bool alias_expected_ = false;
};

// Walks back from the cursor and collects words only once a period was seen, because the word
// after the last period is still being typed. Both "a.b." and "a.b.c" give a, b; a lone "ab" gives
// nothing. Whitespace ends the path.
std::optional<std::vector<std::string>> dotted_path(const std::vector<Token>& t, size_t before) {
  if (before == 0) return std::nullopt;
  std::vector<std::string> parts;
  bool period_seen = false;
  for (size_t i = before; i-- > 0;) {
    const Token& tok = t[i];
    if (tok.is(TokenKind::Period)) {
      period_seen = true;
      continue;
    }
    if (!tok.is(TokenKind::Word)) break;
    const bool accepted = !tok.keyword || (i + 1 < t.size() && t[i + 1].is(TokenKind::Period)) ||
                          (i > 0 && t[i - 1].is(TokenKind::Period));
    if (!accepted) break;
    if (period_seen) parts.push_back(tok.text);
  }
  if (parts.empty()) return std::nullopt;
  std::reverse(parts.begin(), parts.end());
  return parts;
}

// `Unknown` doubles as the internal no-suggestion state: both are written as
// "Unknown", and no keyword maps to Unknown.
PreferredSuggestion suggestion(const std::vector<Token>& t, size_t before) {
  using PS = PreferredSuggestion;
  std::vector<PS> stack{PS::Unknown};
  const Token* last_word = nullptr;
  for (size_t i = 0; i < before; ++i) {
    const Token& tok = t[i];
    if (tok.is(TokenKind::Word)) {
      last_word = &tok;
      // Surplus closing parentheses can empty the stack, and the `stack.back()` calls below need
      // an element.
      if (stack.empty()) stack.push_back(PS::Unknown);
      if (!tok.keyword) continue;
      const std::string_view kw = *tok.keyword;
      // Tells a new object from an existing one: "CREATE TABLE " suggests nothing since the name
      // is yet to be invented, while "DROP TABLE " suggests tables.
      auto after_create = [&] {
        const auto p = prev_non_ws(t, i);
        return p && t[*p].is_keyword("CREATE");
      };
      if (in_set(kw, {"FROM", "INTO", "JOIN", "UPDATE"})) {
        stack.back() = PS::TablesAndViews;
      } else if (kw == "TABLE") {
        stack.back() = after_create() ? PS::None : PS::Tables;
      } else if (kw == "VIEW") {
        stack.back() = after_create() ? PS::None : PS::Views;
      } else if (in_set(kw, {"BY", "GROUP", "ON", "ORDER", "USING", "WHERE"})) {
        stack.back() = PS::Columns;
      } else if (kw == "SELECT") {
        stack.back() = PS::ColumnsForSelect;
      } else if (in_set(kw, {"CREATE", "LIMIT", "OFFSET"})) {
        stack.back() = PS::None;
      }
    } else if (tok.is(TokenKind::LParen)) {
      const bool after_space = i > 0 && t[i - 1].is(TokenKind::Whitespace);
      stack.push_back(after_space || stack.empty() ? PS::Unknown : stack.back());
    } else if (tok.is(TokenKind::RParen)) {
      if (!stack.empty()) stack.pop_back();
    }
  }
  // The word after AS is a new alias, so this overrides whatever the clause would suggest.
  if (last_word && last_word->is_keyword("AS")) return PS::None;
  return stack.empty() ? PS::Unknown : stack.back();
}

}  // namespace

nlohmann::json to_json(const CompletionInfo& info) { return json::to_value(info); }

CompletionInfo get_completion_info(std::string_view query, std::string_view dialect, uint64_t cursor_line,
                                   uint64_t cursor_column) {
  const auto tokens = tokenize(query, dialect_from_name(dialect));
  if (!tokens) return {};
  const Location cursor{cursor_line, cursor_column};
  // Counts the tokens that start before the cursor, so a word the cursor stands in or just behind
  // is included. In "SELECT a" with the cursor at column 9 that is three: SELECT, the space and a.
  // With no later token it is the full token count.
  const size_t before = static_cast<size_t>(
      std::find_if(tokens->begin(), tokens->end(), [&](const Token& t) { return !(t.start < cursor); }) -
      tokens->begin());

  CompletionInfo info;
  info.identifiers = merge_identifiers(NameCollector(*tokens).run());
  info.suggest_entities_for_identifier = dotted_path(*tokens, before);
  info.preferred_suggestion = suggestion(*tokens, before);
  return info;
}

}  // namespace veltrane::sql_parser
