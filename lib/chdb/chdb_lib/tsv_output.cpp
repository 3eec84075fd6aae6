/*
 * Works out from a chunk's header lines whether and how its columns can be read, and turns escaped
 * fields back into text. The second header line is split at tabs, and each type name is unescaped
 * and matched against the known types; one unknown type makes the whole header unreadable. The
 * same matching tells how a column's cells are to be read. A separate search looks for the
 * format's settings in a query's text. The functions share no state.
 */
#include "chdb_lib/tsv_output.hpp"

#include <array>
#include <cctype>
#include <cstring>

namespace chdb_lib {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The type inside `wrapper(...)`, or none.
std::optional<std::string_view> inside(std::string_view type, std::string_view wrapper) {
  // The two extra characters are the parentheses; the length is checked first so that the index
  // after the wrapper's name is in range. `Nullable(String)` has 16 characters and its wrapper 8,
  // so 6 are taken from position 9: `String`.
  if (type.size() < wrapper.size() + 2 || !starts_with(type, wrapper) || type[wrapper.size()] != '(' ||
      type.back() != ')') {
    return std::nullopt;
  }
  return type.substr(wrapper.size() + 1, type.size() - wrapper.size() - 2);
}

// A name alone, or a name with parameters: "DateTime" and "DateTime('UTC')".
bool named(std::string_view type, std::string_view name) {
  return type == name || inside(type, name).has_value();
}

}  // namespace

std::optional<TsvCell> tsv_cell_of(std::string_view type) {
  // Wrappers nest, so they are peeled until neither fits: `LowCardinality(Nullable(String))`
  // becomes `String` after two rounds.
  for (;;) {
    if (auto t = inside(type, "Nullable")) {
      type = *t;
    } else if (auto t = inside(type, "LowCardinality")) {
      type = *t;
    } else {
      break;
    }
  }
  static constexpr std::array<std::string_view, 4> kComposite{"Array", "Tuple", "Map", "Nested"};
  for (auto name : kComposite) {
    if (inside(type, name)) return TsvCell::Raw;
  }
  // The geometry types are tuples and arrays of points.
  static constexpr std::array<std::string_view, 6> kGeometry{"Point",           "Ring",    "LineString",
                                                             "MultiLineString", "Polygon", "MultiPolygon"};
  for (auto name : kGeometry) {
    if (type == name) return TsvCell::Raw;
  }
  static constexpr std::array<std::string_view, 16> kScalar{
      "String", "FixedString", "JSON",     "Enum8",      "Enum16",  "Bool",    "UUID",    "IPv4",
      "IPv6",   "Date",        "Date32",   "DateTime",   "DateTime64", "Float32", "Float64", "BFloat16"};
  for (auto name : kScalar) {
    if (named(type, name)) return TsvCell::Escaped;
  }
  // Decimal(P, S), Decimal32(S) and the like, the integers and the
  // intervals: digits, signs and points only.
  if (starts_with(type, "Decimal") || starts_with(type, "Int") || starts_with(type, "UInt") ||
      starts_with(type, "Interval") || type == "Nothing") {
    return TsvCell::Escaped;
  }
  return std::nullopt;
}

std::optional<size_t> tsv_header_size(std::string_view chunk) {
  const size_t names_end = chunk.find('\n');
  if (names_end == std::string_view::npos) return std::nullopt;
  const size_t types_end = chunk.find('\n', names_end + 1);
  if (types_end == std::string_view::npos) return std::nullopt;
  // For `a` and `String`, each ended by a line feed, the feeds are at 1 and 8 and the size is 9.
  return types_end + 1;
}

bool tsv_unescape(std::string_view field, std::string& out) {
  size_t at = 0;
  while (at < field.size()) {
    const size_t slash = field.find('\\', at);
    if (slash == std::string_view::npos) {
      out.append(field.substr(at));
      return true;
    }
    out.append(field.substr(at, slash - at));
    // Checked before the next character is read. On false, `out` keeps what was appended so far.
    if (slash + 1 == field.size()) return false;
    const char c = field[slash + 1];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case '\\':
      case '\'': out.push_back(c); break;
      // `\N` ends here too, so a caller has to tell a NULL field before unescaping it.
      default: return false;
    }
    at = slash + 2;
  }
  return true;
}

bool tsv_header_readable(std::string_view header) {
  const size_t names_end = header.find('\n');
  if (names_end == std::string_view::npos) return false;
  std::string_view types = header.substr(names_end + 1);
  // Left on, the line feed would become part of the last type's name, and `String` would no longer
  // match.
  if (!types.empty() && types.back() == '\n') types.remove_suffix(1);
  std::string type;
  for (;;) {
    const size_t tab = types.find('\t');
    // tsv_unescape appends, so the previous column's type has to go first.
    type.clear();
    // With no tab left, `substr` takes the whole rest, so the last type is checked before true is
    // returned. An empty type matches nothing and gives false.
    if (!tsv_unescape(types.substr(0, tab), type) || !tsv_cell_of(type)) return false;
    if (tab == std::string_view::npos) return true;
    types.remove_prefix(tab + 1);
  }
}

bool names_tsv_setting(std::string_view query) {
  // An import's INSERT carries its rows in the text: a search for the
  // underscore first keeps that cheap.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // Starting at 3 keeps `at - 3` inside the text. In `format_tsv_x` the underscore at 6 follows
  // `mat` and is passed over; the one at 10 follows `tsv` and gives true.
  for (size_t at = 3; at < query.size();) {
    const void* found = std::memchr(query.data() + at, '_', query.size() - at);
    if (found == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(found) - query.data());
    if (lower(query[at - 3]) == 't' && lower(query[at - 2]) == 's' && lower(query[at - 1]) == 'v') return true;
    ++at;
  }
  return false;
}

}  // namespace chdb_lib
