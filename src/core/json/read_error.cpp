/*
 * Builds the reader's message texts. Unexpected::describe words the value that was found, and the
 * msg functions set that wording, or a key, name or count, into a fixed sentence;
 * ReadError::to_string then adds the position if there is one. Nothing here throws a ReadFailure:
 * callers wrap the returned strings themselves.
 */
#include "core/json/read_error.hpp"

#include "core/debug_string.hpp"
#include "core/json/float_format.hpp"

namespace veltrane::json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Bool: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
    // format_float keeps a fraction or an exponent, so a float 5 shows as 5.0 and can be told from
    // the integer 5.
    case Kind::Float: return "floating point `" + format_float(float_value) + "`";
    case Kind::Str: return "string " + debug_quoted(text);
    case Kind::Unit: return "null";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
    case Kind::NewtypeVariant: return "newtype variant";
    case Kind::StructVariant: return "struct variant";
    // Other has no fixed wording: the text is used as it is, and stays empty when the value was
    // made with Unexpected::of.
    case Kind::Other: return text;
  }
  return text;
}

namespace msg {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}
std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return "invalid value: " + found.describe() + ", expected " + std::string(expected);
}
std::string invalid_length(size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
// The ending depends on how many names there are: none, one, two joined by "or", or a comma list
// after "one of", as in "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(found) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  out += "one of ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}
std::string with_elements(std::string_view expecting, size_t n) {
  // Only exactly 1 takes the singular; 0 gives "0 elements".
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace msg

}  // namespace veltrane::json
