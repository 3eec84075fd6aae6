/*
 * Reads JSON text through one cursor, index_, which the methods share, so each has to be called
 * with the cursor where it expects it: parse_str after the opening quote, parse_ident after the
 * first letter, parse_integer(false) after the minus. parse_whitespace shows the next character
 * without consuming it, the caller picks a branch by it, and eat_char steps over it. Whole values
 * go three ways: read_any builds a tree by recursion, ignore_value only checks syntax, and
 * peek_invalid_type turns an unwanted value into an error. Failures leave as ReadFailure
 * exceptions whose line and column come from the cursor at the throw.
 */
#include "core/json/text_source.hpp"

#include <charconv>
#include <cmath>

#include "core/hex_digit.hpp"
#include "core/json/plain_ascii.hpp"
#include "core/utf8.hpp"

namespace veltrane::json {

namespace {
// The '\0' that peek_or_null gives at the end of the text is no digit, so digit loops stop there
// without a bounds check of their own.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

void TextSource::end() {
  if (parse_whitespace()) peek_error(syntax::kTrailingCharacters);
}

std::pair<size_t, size_t> TextSource::position_of(size_t index) const {
  size_t line = 1;
  size_t column = 0;
  const size_t end = std::min(index, s_.size());
  for (size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Suits a character already consumed: with the cursor just past it, the count of bytes before the
// cursor is that character's column counted from 1.
void TextSource::error(const char* code) const {
  auto [l, c] = position_of(index_);
  throw ReadFailure(code, l, c);
}

// Suits a character only looked at: the extra 1 gives the column it would have once consumed. At
// the end of the text the clamp keeps the position at the last byte.
void TextSource::peek_error(const char* code) const {
  auto [l, c] = position_of(std::min(index_ + 1, s_.size()));
  throw ReadFailure(code, l, c);
}

std::optional<char> TextSource::parse_whitespace() {
  while (index_ < s_.size()) {
    const char c = s_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

Unexpected TextSource::Number::unexpected() const {
  switch (kind) {
    case Kind::U64: return Unexpected::unsigned_of(u);
    case Kind::I64: return Unexpected::signed_of(i);
    case Kind::F64: return Unexpected::float_of(f);
  }
  return Unexpected::float_of(f);
}

// Checks the rest of a keyword whose first letter the caller has consumed. A mismatching byte is
// consumed before the error, so the column points at it: "nulx" fails at column 4. What follows
// the keyword is left for the caller to judge.
void TextSource::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (index_ >= s_.size()) error(syntax::kEofWhileParsingValue);
    if (s_[index_++] != *p) error(syntax::kExpectedSomeIdent);
  }
}

// Converts the text from start to the cursor, which parse_integer has already checked against the
// JSON number grammar; from_chars by itself would accept forms that JSON does not.
double TextSource::parse_float_text(size_t start) {
  const char* first = s_.data() + start;
  const char* last = s_.data() + index_;
  double v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    const std::string_view text(first, static_cast<size_t>(last - first));
    const size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (!tiny) error(syntax::kNumberOutOfRange);
    // The sign survives underflow: "-1e-400" gives -0.0. It can be read from text[0] because start
    // includes the minus.
    return text[0] == '-' ? -0.0 : 0.0;
  }
  if (res.ec != std::errc() || !std::isfinite(v)) error(syntax::kNumberOutOfRange);
  return v;
}

// Reads a number whose minus, if any, the caller has consumed and reports through positive. Digits
// gather in a uint64_t while they fit; a fraction, an exponent or an overflow sends the whole text
// to parse_float_text instead. Otherwise the result is U64 without a minus and, with one, I64 or,
// at the edges, F64.
TextSource::Number TextSource::parse_integer(bool positive) {
  // Steps back over the consumed minus, so the float conversion sees the sign.
  const size_t start = positive ? index_ : index_ - 1;
  if (index_ >= s_.size()) error(syntax::kEofWhileParsingValue);
  const char first = s_[index_++];
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the 1.
    if (is_digit(peek_or_null())) peek_error(syntax::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek_or_null())) {
      const auto digit = static_cast<uint64_t>(peek_or_null() - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. UINT64_MAX is
      // 18446744073709551615, so with 1844674407370955161 gathered a next digit of 5 still fits
      // and 6 overflows.
      if (!overflow && (significand > UINT64_MAX / 10 || (significand == UINT64_MAX / 10 && digit > UINT64_MAX % 10))) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
      // Digits after an overflow are still consumed, because parse_float_text takes its end from
      // the cursor.
      ++index_;
    }
  } else {
    error(syntax::kInvalidNumber);
  }

  bool is_float = overflow;
  if (peek_or_null() == '.') {
    is_float = true;
    ++index_;
    // At least one digit must follow the point, so "1." and "1.e5" are refused. The end of the
    // text gets its own code, which tells cut-off input from malformed input.
    if (!is_digit(peek_or_null())) {
      if (index_ >= s_.size()) peek_error(syntax::kEofWhileParsingValue);
      peek_error(syntax::kInvalidNumber);
    }
    while (is_digit(peek_or_null())) ++index_;
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    is_float = true;
    ++index_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
    if (index_ >= s_.size()) error(syntax::kEofWhileParsingValue);
    // The first exponent digit is required and is consumed before the test, which is why error
    // rather than peek_error reports it.
    if (!is_digit(s_[index_++])) error(syntax::kInvalidNumber);
    while (is_digit(peek_or_null())) ++index_;
  }

  Number n;
  if (is_float) {
    n.kind = Number::Kind::F64;
    n.f = parse_float_text(start);
    return n;
  }
  if (positive) {
    n.kind = Number::Kind::U64;
    n.u = significand;
    return n;
  }
  // "-0" and magnitudes beyond i64 read as floats.
  if (significand == 0 || significand > static_cast<uint64_t>(INT64_MAX) + 1) {
    n.kind = Number::Kind::F64;
    // Negating after the conversion to double keeps the sign of zero, which an integer could not
    // hold.
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::Kind::I64;
  // The magnitude 9223372036854775808 has no positive int64_t to negate, so INT64_MIN is given
  // directly; smaller magnitudes fit and are negated.
  n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(significand);
  return n;
}

// Returns a view into the source text, without a copy, so it is good only while that text lives.
// On nullopt the cursor has not moved, which lets callers fall back to parse_str from the same
// place.
std::optional<std::string_view> TextSource::parse_plain_str() {
  const size_t i = index_ + plain_ascii_prefix(s_.substr(index_));
  if (i >= s_.size() || s_[i] != '"') return std::nullopt;
  const std::string_view text = s_.substr(index_, i - index_);
  index_ = i + 1;
  return text;
}

// The check runs on the decoded whole, after the closing quote is consumed, so a UTF-8 error is
// placed at the end of the string and not at the bad byte.
std::string TextSource::parse_str() {
  std::string out = parse_str_bytes();
  if (!is_valid_utf8(out)) error(syntax::kInvalidUnicodeCodePoint);
  return out;
}

// Alternates between copying a run of ordinary bytes in one append and handling the byte that
// ended the run: the closing quote returns, a backslash starts an escape, and a raw control
// character is an error.
std::string TextSource::parse_str_bytes() {
  std::string out;
  while (true) {
    const size_t run_start = index_;
    while (index_ < s_.size()) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
      // would pass for control characters.
      const auto c = static_cast<unsigned char>(s_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(s_.substr(run_start, index_ - run_start));
    if (index_ >= s_.size()) error(syntax::kEofWhileParsingString);
    const char c = s_[index_++];
    if (c == '"') return out;
    if (c != '\\') error(syntax::kControlCharacter);
    if (index_ >= s_.size()) error(syntax::kEofWhileParsingString);
    const char e = s_[index_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> uint32_t {
          if (index_ + 4 > s_.size()) {
            // Moves the cursor to the end so that the error is placed where the text ran out, not
            // at the start of the short escape.
            index_ = s_.size();
            error(syntax::kEofWhileParsingString);
          }
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_digit_value(s_[index_++]);
            if (h < 0) error(syntax::kInvalidEscape);
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          return v;
        };
        uint32_t cp = hex4();
        // A low surrogate is valid only as the second half of a pair, which is consumed below
        // together with its first half; met here it has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) error(syntax::kLoneLeadingSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length test comes first and guards the two reads after it.
          if (index_ + 2 > s_.size() || s_[index_] != '\\' || s_[index_ + 1] != 'u') {
            if (index_ >= s_.size()) error(syntax::kEofWhileParsingString);
            error(syntax::kLoneLeadingSurrogate);
          }
          index_ += 2;
          const uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) error(syntax::kLoneLeadingSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: error(syntax::kInvalidEscape);
    }
  }
}

// Scalars are read in full so the message can carry their value, and a syntax error inside one is
// thrown in place of the type error. Arrays and objects are named by kind alone and left unread.
// The position is therefore after a scalar but before an opening bracket or brace.
void TextSource::peek_invalid_type(std::string_view expected) {
  Unexpected u;
  switch (peek_or_null()) {
    case 'n':
      eat_char();
      parse_ident("ull");
      u = Unexpected::of(Unexpected::Kind::Unit);
      break;
    case 't':
      eat_char();
      parse_ident("rue");
      u = Unexpected::boolean_of(true);
      break;
    case 'f':
      eat_char();
      parse_ident("alse");
      u = Unexpected::boolean_of(false);
      break;
    case '-':
      eat_char();
      u = parse_integer(false).unexpected();
      break;
    case '"':
      eat_char();
      u = Unexpected::str_of(parse_str());
      break;
    case '[': u = Unexpected::of(Unexpected::Kind::Seq); break;
    case '{': u = Unexpected::of(Unexpected::Kind::Map); break;
    default:
      if (is_digit(peek_or_null()) && index_ < s_.size()) {
        u = parse_integer(true).unexpected();
        break;
      }
      peek_error(syntax::kExpectedSomeValue);
  }
  auto [l, c] = position_of(index_);
  throw ReadFailure(msg::invalid_type(u, expected), l, c);
}

void TextSource::parse_object_colon() {
  auto p = parse_whitespace();
  if (!p) peek_error(syntax::kEofWhileParsingObject);
  if (*p != ':') peek_error(syntax::kExpectedColon);
  eat_char();
}

// Closes an array after its elements were read. If the reader stopped early, a comma may still be
// ahead: it is stepped over to tell ",]", a trailing comma, from further elements, which count as
// trailing characters.
void TextSource::end_seq() {
  auto p = parse_whitespace();
  if (!p) peek_error(syntax::kEofWhileParsingList);
  if (*p == ']') {
    eat_char();
    return;
  }
  if (*p == ',') {
    eat_char();
    auto q = parse_whitespace();
    if (q && *q == ']') peek_error(syntax::kTrailingComma);
  }
  peek_error(syntax::kTrailingCharacters);
}

// Closes an object. Unlike end_seq it does not look past a comma: any comma here is reported as a
// trailing one.
void TextSource::end_map() {
  auto p = parse_whitespace();
  if (!p) peek_error(syntax::kEofWhileParsingObject);
  if (*p == '}') {
    eat_char();
    return;
  }
  if (*p == ',') peek_error(syntax::kTrailingComma);
  peek_error(syntax::kTrailingCharacters);
}

// White space before the value is skipped before start is taken, and ignore_value stops right
// after the value, so the view has none at either end. It points into the source text.
std::string_view TextSource::raw_value() {
  parse_whitespace();
  const size_t start = index_;
  ignore_value();
  return s_.substr(start, index_ - start);
}

// Checks a skipped value's syntax without building it and without a depth
// limit (an explicit stack instead of recursion).
void TextSource::ignore_value() {
  // Holds the opening characters of the containers outside the current one, innermost last. The
  // current one is kept in enclosing, or in frame while its separators are handled, so an empty
  // stack at a closing bracket means the outermost container is done. In "[1,{}]" the '[' is
  // pushed only when '{' opens, and popped when '}' closes it.
  std::string stack;
  char enclosing = 0;
  while (true) {
    auto p = parse_whitespace();
    if (!p) peek_error(syntax::kEofWhileParsingValue);
    char frame = 0;
    switch (*p) {
      case 'n': eat_char(); parse_ident("ull"); break;
      case 't': eat_char(); parse_ident("rue"); break;
      case 'f': eat_char(); parse_ident("alse"); break;
      case '-': eat_char(); parse_integer(false); break;
      case '"':
        eat_char();
        // Nothing is built for plain strings; the others still go through parse_str, so their
        // escapes and UTF-8 are checked.
        if (!parse_plain_str()) parse_str();
        break;
      case '[':
      case '{':
        // At the top level enclosing is 0 and must not be pushed, or the stack would not be empty
        // when the outermost container closes.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat_char();
        frame = *p;
        break;
      default:
        if (is_digit(*p)) {
          parse_integer(true);
          break;
        }
        peek_error(syntax::kExpectedSomeValue);
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket only a first item or the closing one may come. A comma, as
      // in "[,1]", leaves the loop below and then fails as a missing value or key.
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      // A scalar with nothing around it was the whole value.
      return;
    }
    // Closes as many containers as end here, one per turn, until a comma or a first item shows
    // that more is to be read. A bracket of the wrong kind, as in "[1}", matches neither test and
    // becomes an error.
    while (true) {
      auto q = parse_whitespace();
      if (!q) peek_error(frame == '[' ? syntax::kEofWhileParsingList : syntax::kEofWhileParsingObject);
      if (*q == ',' && accept_comma) {
        eat_char();
        break;
      }
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat_char();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        peek_error(frame == '[' ? syntax::kExpectedListCommaOrEnd : syntax::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop meets only values. After
    // a comma this also refuses "}", since a key must follow.
    if (frame == '{') {
      auto k = parse_whitespace();
      if (!k) peek_error(syntax::kEofWhileParsingObject);
      if (*k != '"') peek_error(syntax::kKeyMustBeAString);
      eat_char();
      if (!parse_plain_str()) parse_str();
      auto c = parse_whitespace();
      if (!c) peek_error(syntax::kEofWhileParsingObject);
      if (*c != ':') peek_error(syntax::kExpectedColon);
      eat_char();
    }
    enclosing = frame;
  }
}

// The first letter commits the branch: "tru" is a syntax error, while a well-formed value of
// another type gives an invalid-type error. out is written only after the whole word matched.
void TextSource::deserialize_bool(bool& out) {
  auto p = parse_whitespace();
  if (!p) peek_error(syntax::kEofWhileParsingValue);
  fixing([&] {
    if (*p == 't') {
      eat_char();
      parse_ident("rue");
      out = true;
    } else if (*p == 'f') {
      eat_char();
      parse_ident("alse");
      out = false;
    } else {
      peek_invalid_type("a boolean");
    }
  });
}

// True means null was found and consumed. Otherwise only white space is passed and the value is
// left unread; at the end of the text the result is false too, and no error is raised.
bool TextSource::deserialize_option() {
  auto p = parse_whitespace();
  if (p && *p == 'n') {
    eat_char();
    parse_ident("ull");
    return true;
  }
  return false;
}

void TextSource::deserialize_unit() {
  auto p = parse_whitespace();
  if (!p) peek_error(syntax::kEofWhileParsingValue);
  fixing([&] {
    if (*p == 'n') {
      eat_char();
      parse_ident("ull");
    } else {
      peek_invalid_type("unit");
    }
  });
}

namespace {

// How a value read whole is built, one tree type each: the scalars, and an
// empty sequence or map that the elements or members are then added to.
struct JsonTree {
  using Value = nlohmann::json;
  static void set_null(Value& v) { v = nullptr; }
  static void set_bool(Value& v, bool b) { v = b; }
  // Keeps the kind of number that parse_integer chose, so 1 stays an integer and 1.0 a float in
  // the tree.
  static void set_number(Value& v, const TextSource::Number& n) {
    switch (n.kind) {
      case TextSource::Number::Kind::U64: v = n.u; break;
      case TextSource::Number::Kind::I64: v = n.i; break;
      case TextSource::Number::Kind::F64: v = n.f; break;
    }
  }
  static void set_string(Value& v, std::string s) { v = std::move(s); }
  static void make_seq(Value& v) { v = nlohmann::json::array(); }
  static void append(Value& seq, Value element) { seq.push_back(std::move(element)); }
  static void make_map(Value& v) { v = nlohmann::json::object(); }
  static void add_member(Value& map, const std::string& key, Value value) {
    map[key] = std::move(value);  // the last of equal keys wins
  }
};

struct ContentTree {
  using Value = Content;
  // These setters change the kind and the one field that goes with it and clear nothing else, so
  // they need a fresh Content. read_any makes a new one for each element, and
  // deserialize_any_content resets the outermost.
  static void set_null(Value& v) { v.kind = Content::Kind::Null; }
  static void set_bool(Value& v, bool b) {
    v.kind = Content::Kind::Bool;
    v.boolean = b;
  }
  static void set_number(Value& v, const TextSource::Number& n) {
    switch (n.kind) {
      case TextSource::Number::Kind::U64: v.kind = Content::Kind::U64; v.u64 = n.u; break;
      case TextSource::Number::Kind::I64: v.kind = Content::Kind::I64; v.i64 = n.i; break;
      case TextSource::Number::Kind::F64: v.kind = Content::Kind::F64; v.f64 = n.f; break;
    }
  }
  static void set_string(Value& v, std::string s) {
    v.kind = Content::Kind::String;
    v.string = std::move(s);
  }
  static void make_seq(Value& v) { v.kind = Content::Kind::Seq; }
  static void append(Value& seq, Value element) { seq.seq.push_back(std::move(element)); }
  static void make_map(Value& v) { v.kind = Content::Kind::Map; }
  static void add_member(Value& map, const std::string& key, Value value) {
    map.map.emplace_back(key, std::move(value));  // equal keys kept, in order
  }
};

// The value ahead, whatever it is, built as a `Tree`.
template <class Tree> void read_any(TextSource& src, typename Tree::Value& out) {
  // Each nested value is a recursive call, and enter_nested bounds how deep that goes. It runs
  // before the bracket is consumed, so a depth error points at the bracket.
  auto p = src.parse_whitespace();
  if (!p) src.peek_error(syntax::kEofWhileParsingValue);
  switch (*p) {
    case 'n': src.eat_char(); src.parse_ident("ull"); Tree::set_null(out); return;
    case 't': src.eat_char(); src.parse_ident("rue"); Tree::set_bool(out, true); return;
    case 'f': src.eat_char(); src.parse_ident("alse"); Tree::set_bool(out, false); return;
    case '-': src.eat_char(); Tree::set_number(out, src.parse_integer(false)); return;
    case '"': src.eat_char(); Tree::set_string(out, src.parse_str()); return;
    case '[': {
      src.enter_nested();
      src.eat_char();
      Tree::make_seq(out);
      TextSource::SeqAccess seq(src);
      // has_next deals with the commas and leaves the ']' unread for end_seq to consume.
      while (seq.has_next()) {
        typename Tree::Value v;
        read_any<Tree>(src, v);
        Tree::append(out, std::move(v));
      }
      src.leave_nested();
      src.end_seq();
      return;
    }
    case '{': {
      src.enter_nested();
      src.eat_char();
      Tree::make_map(out);
      TextSource::MapAccess map(src);
      // One string is refilled for each member, which is why add_member takes the key by const
      // reference and copies it.
      std::string key;
      while (map.next_key(key)) {
        src.parse_object_colon();
        typename Tree::Value v;
        read_any<Tree>(src, v);
        Tree::add_member(out, key, std::move(v));
      }
      src.leave_nested();
      src.end_map();
      return;
    }
    default:
      if (is_digit(*p)) {
        Tree::set_number(out, src.parse_integer(true));
        return;
      }
      src.peek_error(syntax::kExpectedSomeValue);
  }
}

}  // namespace

void TextSource::deserialize_any_json(nlohmann::json& out) { read_any<JsonTree>(*this, out); }

void TextSource::deserialize_any_content(Content& out) {
  // Clears what an earlier use left behind, as the ContentTree setters would not.
  // deserialize_any_json needs no such step because the JsonTree setters assign the whole value.
  out = Content{};
  read_any<ContentTree>(*this, out);
}

}  // namespace veltrane::json
