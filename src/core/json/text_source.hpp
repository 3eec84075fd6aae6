// The strict reader's pull parser over JSON text. It reads typed values
// straight from the text and reports failures with the line and column
// where reading stopped (bytes counted in the line). Objects and arrays may
// nest 127 levels; values of skipped members are checked for syntax but do
// not count. Only space, tab, CR and LF are white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/content.hpp"
#include "core/json/read_error.hpp"

namespace veltrane::json {

class TextSource {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  // After the top-level value: only white space may follow.
  void end();

  // ---- positions and errors
  std::pair<size_t, size_t> position_of(size_t index) const;
  [[noreturn]] void error(const char* code) const;       // at the current position
  [[noreturn]] void peek_error(const char* code) const;  // at the next character
  void fix_position(ReadFailure& f) const {
    if (!f.has_position()) {
      auto [l, c] = position_of(index_);
      f.error.line = l;
      f.error.column = c;
    }
  }
  // Runs `body`, giving an error without position the current position.
  template <class F> void fixing(F&& body) {
    try {
      body();
    } catch (ReadFailure& f) {
      fix_position(f);
      throw;
    }
  }

  // ---- low level
  std::optional<char> parse_whitespace();
  void eat_char() { ++index_; }
  char peek_or_null() const { return index_ < s_.size() ? s_[index_] : '\0'; }

  // A parsed number: unsigned, signed or float.
  struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    Unexpected unexpected() const;
  };
  Number parse_integer(bool positive);
  void parse_ident(const char* rest);
  // After the opening quote: the decoded string (UTF-8 checked).
  std::string parse_str();
  // The same without the UTF-8 check: the bytes a string holds, for text
  // that carries bytes raw.
  std::string parse_str_bytes();
  // After the opening quote: the string's text, its closing quote consumed,
  // when every byte up to that quote is printable ASCII other than a
  // backslash (the text is then its own value); otherwise nothing is
  // consumed and parse_str reads it.
  std::optional<std::string_view> parse_plain_str();
  // Consumes the value ahead and returns what it was, for an invalid-type error.
  [[noreturn]] void peek_invalid_type(std::string_view expected);
  void parse_object_colon();
  void end_seq();
  void end_map();
  void ignore_value();
  // The text of the value ahead, its syntax checked as ignore_value does.
  std::string_view raw_value();
  void enter_nested() {
    if (--remaining_depth_ == 0) peek_error(syntax::kRecursionLimitExceeded);
  }
  void leave_nested() { ++remaining_depth_; }

  // ---- typed reading (the interface the codecs use)
  void deserialize_bool(bool& out);
  template <class Num, class Visit> void deserialize_number(Visit&& visit, std::string_view expected);
  template <class F> void deserialize_str(F&& visit_str, std::string_view expected);
  bool deserialize_option();
  void deserialize_unit();
  void deserialize_any_json(nlohmann::json& out);
  void deserialize_any_content(Content& out);

  class MapAccess;
  class SeqAccess;
  class EnumAccess;

  template <class V> void deserialize_struct(V& visitor);
  template <class V> void deserialize_seq(V& visitor);
  template <class V> void deserialize_map(V& visitor);
  template <class V> void deserialize_compound(V& visitor);
  template <class V> void deserialize_enum(V& visitor);

 private:
  // After the opening bracket or brace: the body read by `read_body`, then the
  // closing one by `read_end`, one level deeper; the body's failure wins over
  // the end's, and the depth is restored either way.
  template <class ReadBody> void read_nested(ReadBody&& read_body, void (TextSource::*read_end)());
  template <class V> void visit_seq_body(V& visitor);
  template <class V> void visit_map_body(V& visitor);
  // The sequence or map ahead, where allowed, to the visitor; any other value
  // is refused with the visitor's expecting text ("expected value" where the
  // text ahead is no value).
  template <class V> void visit_nested(V& visitor, bool seq_allowed, bool map_allowed);
  double parse_float_text(size_t start);

  std::string_view s_;
  size_t index_ = 0;
  int remaining_depth_ = syntax::kNestingLimit;
};

class TextSource::MapAccess {
 public:
  explicit MapAccess(TextSource& src) : src_(src) {}
  // false at the closing brace (left for the caller to consume).
  bool next_key(std::string& key) {
    auto peek = src_.parse_whitespace();
    if (!peek) src_.peek_error(syntax::kEofWhileParsingObject);
    if (*peek == '}') return false;
    if (*peek == ',' && !first_) {
      src_.eat_char();
      peek = src_.parse_whitespace();
    } else if (first_) {
      first_ = false;
    } else {
      src_.peek_error(syntax::kExpectedObjectCommaOrEnd);
    }
    if (!peek) src_.peek_error(syntax::kEofWhileParsingValue);
    if (*peek == '"') {
      src_.eat_char();
      key = src_.parse_str();
      return true;
    }
    if (*peek == '}') src_.peek_error(syntax::kTrailingComma);
    src_.peek_error(syntax::kKeyMustBeAString);
  }
  template <class T> void next_value(T& out);
  void skip_value() {
    src_.parse_object_colon();
    src_.ignore_value();
  }
  void next_value_content(Content& out) {
    src_.parse_object_colon();
    src_.deserialize_any_content(out);
  }
  template <class F> void next_value_identifier(F&& visit_str, std::string_view expected) {
    src_.parse_object_colon();
    src_.deserialize_str(std::forward<F>(visit_str), expected);
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

class TextSource::SeqAccess {
 public:
  explicit SeqAccess(TextSource& src) : src_(src) {}
  // true when an element follows (the caller then reads it).
  bool has_next() {
    auto peek = src_.parse_whitespace();
    if (!peek) src_.peek_error(syntax::kEofWhileParsingList);
    if (*peek == ']') return false;
    if (*peek == ',' && !first_) {
      src_.eat_char();
      peek = src_.parse_whitespace();
    } else if (first_) {
      first_ = false;
    } else {
      src_.peek_error(syntax::kExpectedListCommaOrEnd);
    }
    if (!peek) src_.peek_error(syntax::kEofWhileParsingValue);
    if (*peek == ']') src_.peek_error(syntax::kTrailingComma);
    ++consumed_;
    return true;
  }
  template <class T> bool next_element(T& out);
  bool next_element_content(Content& out) {
    if (!has_next()) return false;
    src_.deserialize_any_content(out);
    return true;
  }
  template <class F> bool next_element_identifier(F&& visit_str, std::string_view expected) {
    if (!has_next()) return false;
    src_.deserialize_str(std::forward<F>(visit_str), expected);
    return true;
  }
  size_t consumed() const { return consumed_; }

 private:
  TextSource& src_;
  bool first_ = true;
  size_t consumed_ = 0;
};

class TextSource::EnumAccess {
 public:
  EnumAccess(TextSource& src, bool unit_form) : src_(src), unit_form_(unit_form) {}
  template <class F> void variant(F&& visit_str) {
    src_.deserialize_str(std::forward<F>(visit_str), "variant identifier");
    if (!unit_form_) src_.parse_object_colon();
  }
  void unit_variant() {
    if (!unit_form_) src_.deserialize_unit();
  }
  template <class T> void newtype_variant(T& out);
  template <class V> void struct_variant(V& visitor) {
    if (unit_form_) {
      throw ReadFailure(msg::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "struct variant"));
    }
    src_.deserialize_struct(visitor);
  }

 private:
  TextSource& src_;
  bool unit_form_;
};

// ---- template definitions

template <class Num, class Visit>
void TextSource::deserialize_number(Visit&& visit, std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) peek_error(syntax::kEofWhileParsingValue);
  fixing([&] {
    if (*peek == '-') {
      eat_char();
      visit(parse_integer(false).unexpected());
    } else if (*peek >= '0' && *peek <= '9') {
      visit(parse_integer(true).unexpected());
    } else {
      peek_invalid_type(expected);
    }
  });
}

template <class F>
void TextSource::deserialize_str(F&& visit_str, std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) peek_error(syntax::kEofWhileParsingValue);
  fixing([&] {
    if (*peek == '"') {
      eat_char();
      std::string s = parse_str();
      visit_str(std::string_view(s));
    } else {
      peek_invalid_type(expected);
    }
  });
}

template <class ReadBody> void TextSource::read_nested(ReadBody&& read_body, void (TextSource::*read_end)()) {
  std::optional<ReadFailure> failure;
  enter_nested();
  eat_char();
  try {
    read_body();
  } catch (ReadFailure& f) {
    failure = std::move(f);
  }
  leave_nested();
  try {
    (this->*read_end)();
  } catch (ReadFailure& f) {
    if (!failure) failure = std::move(f);
  }
  if (failure) throw *failure;
}

template <class V> void TextSource::visit_seq_body(V& visitor) {
  read_nested(
      [&] {
        SeqAccess seq(*this);
        visitor.visit_seq(seq);
      },
      &TextSource::end_seq);
}

template <class V> void TextSource::visit_map_body(V& visitor) {
  read_nested(
      [&] {
        MapAccess map(*this);
        visitor.visit_map(map);
      },
      &TextSource::end_map);
}

template <class V> void TextSource::visit_nested(V& visitor, bool seq_allowed, bool map_allowed) {
  auto peek = parse_whitespace();
  if (!peek) peek_error(syntax::kEofWhileParsingValue);
  fixing([&] {
    if (*peek == '[' && seq_allowed) {
      visit_seq_body(visitor);
    } else if (*peek == '{' && map_allowed) {
      visit_map_body(visitor);
    } else {
      peek_invalid_type(visitor.expecting());
    }
  });
}

template <class V> void TextSource::deserialize_struct(V& visitor) { visit_nested(visitor, true, true); }
template <class V> void TextSource::deserialize_compound(V& visitor) { visit_nested(visitor, true, true); }
template <class V> void TextSource::deserialize_seq(V& visitor) { visit_nested(visitor, true, false); }
template <class V> void TextSource::deserialize_map(V& visitor) { visit_nested(visitor, false, true); }

// Externally tagged: "Name" or {"Name": value}. Errors from inside keep
// their own position; this level adds none.
template <class V> void TextSource::deserialize_enum(V& visitor) {
  auto peek = parse_whitespace();
  if (!peek) peek_error(syntax::kEofWhileParsingValue);
  if (*peek == '{') {
    enter_nested();
    eat_char();
    std::optional<ReadFailure> failure;
    try {
      EnumAccess access(*this, false);
      visitor.visit_enum(access);
    } catch (ReadFailure& f) {
      failure = std::move(f);
    }
    leave_nested();
    if (failure) throw *failure;
    auto next = parse_whitespace();
    if (!next) error(syntax::kEofWhileParsingObject);
    if (*next != '}') error(syntax::kExpectedSomeValue);
    eat_char();
  } else if (*peek == '"') {
    EnumAccess access(*this, true);
    visitor.visit_enum(access);
  } else {
    peek_error(syntax::kExpectedSomeValue);
  }
}

}  // namespace veltrane::json
