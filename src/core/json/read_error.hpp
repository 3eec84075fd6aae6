// Failure of the strict JSON reader: the message (in the fixed forms
// "missing field `x`", "invalid type: ..., expected ...", ...) and, for a
// reading from text, the line and column where reading stopped.
// `ReadFailure` is the exception used inside the reader; it never leaves
// the reader's public functions (they return Result).
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::json {

struct ReadError {
  std::string message;
  size_t line = 0;  // 0: no position (reading from a value)
  size_t column = 0;

  // message, plus " at line L column C" when the position is known.
  std::string to_string() const;
};

class ReadFailure : public std::exception {
 public:
  explicit ReadFailure(std::string message) { error.message = std::move(message); }
  ReadFailure(std::string message, size_t line, size_t column) {
    error.message = std::move(message);
    error.line = line;
    error.column = column;
  }
  bool has_position() const { return error.line != 0; }
  const char* what() const noexcept override { return error.message.c_str(); }
  ReadError error;
};

// What was found, for "invalid type" and "invalid value" messages.
struct Unexpected {
  enum class Kind { Bool, Unsigned, Signed, Float, Str, Unit, Seq, Map, UnitVariant, NewtypeVariant, StructVariant, Other };
  Kind kind = Kind::Other;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // Str, Other

  static Unexpected boolean_of(bool b) { Unexpected u; u.kind = Kind::Bool; u.boolean = b; return u; }
  static Unexpected unsigned_of(uint64_t v) { Unexpected u; u.kind = Kind::Unsigned; u.unsigned_value = v; return u; }
  static Unexpected signed_of(int64_t v) { Unexpected u; u.kind = Kind::Signed; u.signed_value = v; return u; }
  static Unexpected float_of(double v) { Unexpected u; u.kind = Kind::Float; u.float_value = v; return u; }
  static Unexpected str_of(std::string_view s) { Unexpected u; u.kind = Kind::Str; u.text = std::string(s); return u; }
  static Unexpected of(Kind k) { Unexpected u; u.kind = k; return u; }

  // "integer `5`", "string \"x\"", "null", "sequence", "map", ...
  std::string describe() const;
};

// The reader's messages.
namespace msg {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(size_t count, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" ("`a` or `b`" for two).
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected);
// "struct X with N elements" ("1 element").
std::string with_elements(std::string_view expecting, size_t n);
}  // namespace msg

// Syntax error texts.
namespace syntax {
inline constexpr const char* kEofWhileParsingList = "EOF while parsing a list";
inline constexpr const char* kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr const char* kEofWhileParsingString = "EOF while parsing a string";
inline constexpr const char* kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedSomeIdent = "expected ident";
inline constexpr const char* kExpectedSomeValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeAString = "key must be a string";
inline constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";
// Arrays and objects nest up to kNestingLimit - 1 levels, from text and from
// values alike: deeper input is refused before it can exhaust the stack.
inline constexpr int kNestingLimit = 128;
}  // namespace syntax

}  // namespace veltrane::json
