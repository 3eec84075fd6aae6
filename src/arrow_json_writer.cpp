/*
 * Turns Arrow columns into JSON rows, and JSON rows into text cells. The batch functions size all
 * rows first, then hand over one column at a time; a column is converted whole into a vector, slot
 * by slot, and then moved into the rows. Most types follow one rule wherever they stand, while
 * maps and dictionaries depend on the position: top-level rules also serve struct fields, union
 * members and run values, nested rules serve list elements and map values. The converters call
 * each other recursively for nested types. An unsupported type or broken index ends the conversion
 * with an error, while a single value that cannot be shown becomes null or an error text in its
 * cell.
 */
#include "arrow_json_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/log/logger.hpp"
#include "core/time_zone.hpp"
#include "shell/crash_reporter.hpp"

namespace veltrane {

namespace {

constexpr const char* kLogTarget = "veltrane::arrow_json_writer";

using arrow::TypeId;
using nlohmann::json;

Error json_error(const std::string& message) { return ArrowError{"JsonError", "Json error: " + message}; }

// A type without a rule: logged and reported as a warning (nothing is sent
// while crash reporting is off), then refused.
Error unsupported(const arrow::DataType& type, const char* where) {
  const std::string notation = type.debug();
  const std::string message = std::string("Got unsupported data type in ") + where + ": " + notation;
  log::warn(kLogTarget, message);
  // The reporter may be absent; the refusal below is returned either way.
  if (auto reporter = shell::crash_reporter()) reporter->send("warning", message);
  return json_error("data type " + notation + " not supported");
}

// The row functions allocate by this sum and then cut the result into parts by each batch's
// num_rows, so the two counts must agree.
size_t total_rows(std::span<const arrow::RecordBatchPtr> batches) {
  size_t n = 0;
  for (const auto& b : batches) n += static_cast<size_t>(b->num_rows());
  return n;
}

// Float16/32 keep three decimal places, halves away from zero.
json rounded_float(double v) {
  // JSON has no number for NaN or the infinities, so they become null.
  if (!std::isfinite(v)) return nullptr;
  // Rounding happens on the value scaled by 1000: -0.0625 becomes -62.5, rounds away from zero to
  // -63 and comes out as -0.063.
  return std::round(v * 1000.0) / 1000.0;
}
// Doubles keep their full precision, unlike the narrower floats; only NaN and the infinities are
// replaced.
json finite_double(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Expects a value that is not negative: callers take the sign off first, since -5 would come out
// as "0-5". Values of 100 and more keep all their digits, which long interval hours rely on.
std::string two_digits(int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Proleptic Gregorian date of a day count since 1970-01-01.
std::string iso_date(int64_t days) {
  const auto [y, m, d] = civil_from_days(days);
  // The sign is split off before padding, so that year -5 reads "-0005" and not "00-5". Years past
  // 9999 keep all their digits.
  std::string year = std::to_string(y < 0 ? -y : y);
  while (year.size() < 4) year.insert(0, "0");
  return (y < 0 ? "-" : "") + year + "-" + two_digits(m) + "-" + two_digits(d);
}

// The zone of a timestamp type: a fixed offset, UTC or a named zone of the
// system's tz database.
Result<std::shared_ptr<const TimeZone>> timestamp_zone(const std::string& zone) {
  // A name the lookup does not know gives an empty result, which turns into an error here instead
  // of a timestamp silently written without its zone.
  if (auto found = TimeZone::find(zone)) return found;
  return Error(ArrowError{"ParseError", "Parser error: Invalid timezone \"" + zone + "\""});
}

// Each result divides 1000000000 evenly, which fraction_text needs to scale a fraction to
// nanoseconds without loss.
int64_t units_per_second(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second: return 1;
    case arrow::TimeUnit::Millisecond: return 1000;
    case arrow::TimeUnit::Microsecond: return 1000000;
    case arrow::TimeUnit::Nanosecond: return 1000000000;
  }
  // Reached only by a value that matches no case; 1 keeps the divisions by this result defined.
  return 1;
}

// ".fff", ".ffffff" or ".fffffffff" of a fraction of a second in 1/per_second
// units, the shortest group that holds it; nothing when it is 0.
std::string fraction_text(int64_t fraction, int64_t per_second) {
  if (fraction == 0) return {};
  // The fraction is first brought to nanoseconds. With 5 at 1000 per second this gives 5000000,
  // padded to "005000000"; two groups of "000" are then dropped and ".005" remains.
  std::string digits = std::to_string(fraction * (1000000000 / per_second));
  // The fraction must lie in 0 to per_second - 1: then there are at most nine digits and the
  // subtraction cannot wrap around.
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0) digits.resize(digits.size() - 3);
  return "." + digits;
}

// Expects 0 to 86399 seconds; the callers bring the value into one day first. 3661 gives
// "01:01:01".
std::string clock_text(int64_t seconds_in_day) {
  return two_digits(seconds_in_day / 3600) + ":" + two_digits(seconds_in_day / 60 % 60) + ":" +
         two_digits(seconds_in_day % 60);
}

// ISO 8601 date-time; with a zone, RFC 3339 in the zone's offset at that
// instant. Fractions of a second appear only when present, in groups of
// three digits. An instant whose local time cannot be computed (seconds
// near ±2^63) is the error text in its place, as any value that cannot be
// shown is.
std::string iso_timestamp(int64_t value, const arrow::DataType& type, const TimeZone* zone) {
  const int64_t per_second = units_per_second(type.unit());
  int64_t seconds = value / per_second;
  int64_t fraction = value % per_second;
  // Division truncates toward zero, so instants before 1970 are moved to a floor: -1 millisecond
  // gives second 0 and fraction -1, corrected to second -1 and fraction 999, which is 23:59:59.999
  // of the day before. For whole seconds the fraction is 0, so the smallest int64 is never
  // decremented.
  if (fraction < 0) fraction += per_second, seconds -= 1;
  // RFC 3339 offsets have whole minutes: a local mean time of the tz
  // database (Berlin's +00:53:28) is written at +00:53, the instant exact.
  std::optional<int64_t> offset;
  if (zone) {
    const auto in_force = zone->offset_at(seconds);
    // From here on seconds holds local time. The offset is cut to whole minutes before it is added
    // (3208 seconds become 3180), and the overflow check keeps an instant near the limits of int64
    // from wrapping.
    if (!in_force || __builtin_add_overflow(seconds, *in_force / 60 * 60, &seconds)) {
      return "ERROR: Cast error: Failed to convert " + std::to_string(value) + " to temporal for " + type.debug();
    }
    // This must be the same cut offset that was added above; otherwise the printed time less the
    // printed offset would no longer be the instant.
    offset = *in_force / 60 * 60;
  }
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  // The same floor correction for days: second -1 is day -1 at 86399, not day 0 at a negative
  // time.
  if (in_day < 0) in_day += 86400, days -= 1;
  std::string out = iso_date(days) + "T" + clock_text(in_day);
  out += fraction_text(fraction, per_second);
  // Without a zone nothing is appended; a zone at offset 0 still writes "+00:00". The sign is
  // taken once for hours and minutes together, so -19800 gives "-05:30".
  if (offset) {
    const int64_t o = *offset < 0 ? -*offset : *offset;
    out += std::string(*offset < 0 ? "-" : "+") + two_digits(o / 3600) + ":" + two_digits(o / 60 % 60);
  }
  return out;
}

// ISO 8601 time of day. A value outside the day cannot be rendered and gives
// the error text in its place, as any value that cannot be shown does.
std::string iso_time(int64_t value, const arrow::DataType& type) {
  const int64_t per_second = units_per_second(type.unit());
  // The upper end is exclusive, so 24:00:00 itself is refused. Only this cell gets the error text;
  // the rest of the column is converted as usual.
  if (value < 0 || value >= 86400 * per_second) {
    return "ERROR: Cast error: Failed to convert " + std::to_string(value) + " to temporal for " + type.debug();
  }
  return clock_text(value / per_second) + fraction_text(value % per_second, per_second);
}

// ISO 8601 duration in seconds: "PT90S", "-PT1.5S", "PT0S".
std::string iso_duration(int64_t value, arrow::TimeUnit unit) {
  const int64_t per_second = units_per_second(unit);
  // Magnitude by parts, so that the smallest value does not overflow.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Splitting the magnitude keeps the sign out of both parts: -1500 milliseconds is 1 second and
  // 500 thousandths, written "-PT1.500S" because fraction_text works in groups of three digits.
  const auto seconds = magnitude / static_cast<uint64_t>(per_second);
  const auto fraction = static_cast<int64_t>(magnitude % static_cast<uint64_t>(per_second));
  return std::string(value < 0 ? "-" : "") + "PT" + std::to_string(seconds) + fraction_text(fraction, per_second) + "S";
}

// IEEE half precision to double.
double half_to_double(uint16_t bits) {
  const int sign = (bits & 0x8000) != 0 ? -1 : 1;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  // The largest exponent marks infinity (mantissa 0) or NaN; rounded_float later turns both into
  // null.
  if (exponent == 0x1f) return mantissa == 0 ? sign * HUGE_VAL : std::nan("");
  // Exponent 0 has no implicit leading bit: the mantissa counts in steps of 2^-24, and zero falls
  // out of the same formula.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  // Bit 0x400 is the implicit leading one. The 25 is the exponent bias of 15 plus the 10 mantissa
  // bits: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1.
  return sign * std::ldexp(mantissa | 0x400, exponent - 25);
}

// The digits of an unscaled magnitude placed at a scale, with its sign.
std::string scaled_text(bool negative, std::string digits, int32_t scale) {
  if (scale < 0) {
    // A negative scale multiplies by a power of ten: digits "12" at scale -2 become "1200".
    digits.append(static_cast<size_t>(-scale), '0');
  } else if (scale > 0) {
    // Zeros in front make sure that a digit stands before the point: "5" at scale 3 is padded to
    // "0005", and the point then goes in after the first digit, giving "0.005".
    if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  }
  return (negative ? "-" : "") + digits;
}

// The cast is unchecked, so T must be the storage type that belongs to the array's type id, such
// as int32_t for Date32 or uint16_t for Float16. Callers pick it inside a switch over that id.
template <class T>
const arrow::PrimitiveArray<T>& primitive(const arrow::Array& a) {
  return static_cast<const arrow::PrimitiveArray<T>&>(a);
}

// Plain decimal text of an unscaled value at a scale.
std::string decimal_text(__int128 value, int32_t scale) {
  const bool negative = value < 0;
  // The smallest __int128 has no positive counterpart. Adding 1 before negating and again
  // afterwards in unsigned arithmetic reaches its magnitude without signed overflow.
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : value;
  std::string digits;
  // The loop body runs before the test, so that the value 0 still yields the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return scaled_text(negative, std::move(digits), scale);
}

// The same for a 256-bit value: its magnitude is divided by ten limb by limb.
std::string decimal256_text(const arrow::Int256& value, int32_t scale) {
  // A working copy, since the limbs are divided in place. Limb 0 is the least significant, and the
  // top bit of limb 3 is the sign.
  uint64_t limbs[4] = {value.limbs[0], value.limbs[1], value.limbs[2], value.limbs[3]};
  const bool negative = (limbs[3] >> 63) != 0;
  if (negative) {
    // Two's complement: invert, then add one.
    bool carry = true;
    for (auto& limb : limbs) {
      limb = ~limb;
      // The added one moves on to the next limb only while incrementing wraps the current one to
      // 0.
      if (carry) carry = ++limb == 0;
    }
  }
  std::string digits;
  auto is_zero = [&limbs] { return (limbs[0] | limbs[1] | limbs[2] | limbs[3]) == 0; };
  do {
    unsigned __int128 remainder = 0;
    // Long division from the highest limb down. The remainder stays below 10, so each quotient
    // fits in 64 bits, and what is left after limb 0 is the next decimal digit, the lowest first.
    for (int k = 3; k >= 0; --k) {
      const unsigned __int128 current = (remainder << 64) | limbs[k];
      limbs[k] = static_cast<uint64_t>(current / 10);
      remainder = current % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(remainder)));
  } while (!is_zero());
  return scaled_text(negative, std::move(digits), scale);
}

// Intervals as DuckDB writes them, the engine whose results hold them: years
// and months of the month count, days, then the time when there is one or
// nothing else ("1 year 2 months 3 days 04:05:06.789", "-1 day", "00:00:00").
// Hours are not folded into days, and the fraction keeps its significant
// digits, down to nanoseconds.
std::string interval_text(int64_t months, int64_t days, int64_t nanoseconds) {
  std::string out;
  auto part = [&out](int64_t n, const char* unit) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + unit + (n == 1 || n == -1 ? "" : "s");
  };
  // Division and remainder both truncate toward zero, so the two parts share the sign: 14 months
  // are "1 year 2 months", -14 are "-1 year -2 months".
  part(months / 12, "year");
  part(months % 12, "month");
  part(days, "day");
  if (nanoseconds == 0 && !out.empty()) return out;
  if (!out.empty()) out += ' ';
  // The negation is done in unsigned arithmetic, because the smallest int64 cannot be negated as a
  // signed value.
  const uint64_t magnitude = nanoseconds < 0 ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  const uint64_t seconds = magnitude / 1000000000;
  out += std::string(nanoseconds < 0 ? "-" : "") + two_digits(static_cast<int64_t>(seconds / 3600)) + ":" +
         two_digits(static_cast<int64_t>(seconds / 60 % 60)) + ":" + two_digits(static_cast<int64_t>(seconds % 60));
  if (const uint64_t fraction = magnitude % 1000000000; fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 9 - digits.size(), '0');
    // The fraction is not 0 here, so a digit other than '0' is found. Unlike fraction_text, single
    // zeros are cut: "789500000" becomes "7895".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out;
}

// The display text of a converted value inside another one's text.
std::string display_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Every element of `column` by the top-level rules.
Result<std::vector<json>> top_level_values(const arrow::Array& column) {
  std::vector<json> cells(static_cast<size_t>(column.length()), json::array({nullptr}));
  VELTRANE_CHECK(set_column_for_json_list_rows(cells, column, 0));
  std::vector<json> out;
  out.reserve(cells.size());
  for (auto& cell : cells) out.push_back(std::move(cell[0]));
  return out;
}

// A union slot as "{member=value}"; a null member value is a null slot.
Result<std::vector<json>> union_values(const arrow::UnionArray& column) {
  const auto& type = *column.type();
  std::vector<std::vector<json>> members;
  for (const auto& child : column.children()) {
    // Each child is converted whole, even where no slot selects its elements, so one unsupported
    // member type fails the entire union.
    VELTRANE_TRY(values, top_level_values(*child));
    members.push_back(std::move(values));
  }
  std::vector<json> out(static_cast<size_t>(column.length()), nullptr);
  for (int64_t i = 0; i < column.length(); ++i) {
    const auto& codes = type.type_codes();
    // A slot holds a type code, not a child position: with codes 5 and 7, a slot of code 7 reads
    // child 1.
    const auto found = std::find(codes.begin(), codes.end(), column.type_id(i));
    const auto member = static_cast<size_t>(found - codes.begin());
    const auto index = static_cast<size_t>(column.value_offset(i));
    // This must come before the lookup below. A negative offset has become a huge index through
    // the cast and is caught by the same comparison.
    if (found == codes.end() || member >= members.size() || index >= members[member].size())
      return json_error("union type id " + std::to_string(column.type_id(i)) + " out of bounds");
    const json& value = members[member][index];
    if (!value.is_null()) out[static_cast<size_t>(i)] = "{" + type.children()[member].name + "=" + display_of(value) + "}";
  }
  return out;
}

// A run-end encoded slot: the display text of its run's value.
Result<std::vector<json>> run_end_values(const arrow::RunEndEncodedArray& column) {
  VELTRANE_TRY(values, top_level_values(*column.values()));
  const auto& ends = *column.run_ends();
  auto end_of = [&ends](int64_t run) -> int64_t {
    switch (ends.type()->id()) {
      case TypeId::Int16: return primitive<int16_t>(ends).value(run);
      case TypeId::Int32: return primitive<int32_t>(ends).value(run);
      default: return primitive<int64_t>(ends).value(run);
    }
  };
  std::vector<json> out(static_cast<size_t>(column.length()), nullptr);
  // The run only ever moves forward, as the ends ascend, so the whole pass is linear. With ends 2
  // and 5, elements 0 and 1 take run 0, and element 2 moves on to run 1 because an end is
  // exclusive.
  int64_t run = 0;
  for (int64_t i = 0; i < column.length(); ++i) {
    while (run < ends.length() && end_of(run) <= i) ++run;
    if (run >= ends.length() || static_cast<size_t>(run) >= values.size())
      return json_error("run ends stop before element " + std::to_string(i));
    const json& value = values[static_cast<size_t>(run)];
    // The result is text whatever the value type is: a run of the number 7 yields the string "7".
    if (!value.is_null()) out[static_cast<size_t>(i)] = display_of(value);
  }
  return out;
}

std::string hex_text(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned: with a signed char, bytes from 0x80 up would shift to a negative index into
  // the digits.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Each slot of a list kind: its elements by the nested rules, or null.
template <class ListKind>
Result<std::vector<json>> list_values(const ListKind& list) {
  // The child array is converted once as a whole, and each slot then copies its own range out of
  // it by offset and length. An empty list becomes an empty JSON array, distinct from the null of
  // a null slot.
  VELTRANE_TRY(items, array_to_json_array(*list.values()));
  std::vector<json> out(static_cast<size_t>(list.length()), nullptr);
  for (int64_t i = 0; i < list.length(); ++i) {
    if (list.is_null(i)) continue;
    const auto begin = items.begin() + list.value_offset(i);
    out[static_cast<size_t>(i)] = std::vector<json>(begin, begin + list.value_length(i));
  }
  return out;
}

// The value of every slot of `column` by the rules both positions share, or
// nothing when the type's rule differs by position (lists excepted: they are
// the same in both).
Result<std::optional<std::vector<json>>> shared_rule_values(const arrow::Array& column) {
  const int64_t n = column.length();
  std::vector<json> out(static_cast<size_t>(n), nullptr);
  // Visits valid slots only; the others keep the null they were created with, and their undefined
  // storage is not rendered.
  auto fill = [&](auto&& value_of) {
    for (int64_t i = 0; i < n; ++i)
      if (column.is_valid(i)) out[static_cast<size_t>(i)] = value_of(i);
  };
  const auto& type = *column.type();
  switch (type.id()) {
    case TypeId::Null: break;
    case TypeId::Boolean: fill([&](int64_t i) { return json(static_cast<const arrow::BooleanArray&>(column).value(i)); }); break;
    case TypeId::Int8: fill([&](int64_t i) { return json(static_cast<int64_t>(primitive<int8_t>(column).value(i))); }); break;
    case TypeId::Int16: fill([&](int64_t i) { return json(static_cast<int64_t>(primitive<int16_t>(column).value(i))); }); break;
    case TypeId::Int32: fill([&](int64_t i) { return json(static_cast<int64_t>(primitive<int32_t>(column).value(i))); }); break;
    case TypeId::Int64: fill([&](int64_t i) { return json(primitive<int64_t>(column).value(i)); }); break;
    case TypeId::UInt8: fill([&](int64_t i) { return json(static_cast<uint64_t>(primitive<uint8_t>(column).value(i))); }); break;
    case TypeId::UInt16: fill([&](int64_t i) { return json(static_cast<uint64_t>(primitive<uint16_t>(column).value(i))); }); break;
    case TypeId::UInt32: fill([&](int64_t i) { return json(static_cast<uint64_t>(primitive<uint32_t>(column).value(i))); }); break;
    // Kept unsigned, so that values above 2^63-1 do not turn negative.
    case TypeId::UInt64: fill([&](int64_t i) { return json(primitive<uint64_t>(column).value(i)); }); break;
    case TypeId::Float16: fill([&](int64_t i) { return rounded_float(half_to_double(primitive<uint16_t>(column).value(i))); }); break;
    case TypeId::Float32: fill([&](int64_t i) { return rounded_float(primitive<float>(column).value(i)); }); break;
    case TypeId::Float64: fill([&](int64_t i) { return finite_double(primitive<double>(column).value(i)); }); break;
    case TypeId::Utf8:
      fill([&](int64_t i) { return json(std::string(static_cast<const arrow::StringArray&>(column).value(i))); });
      break;
    case TypeId::LargeUtf8:
      fill([&](int64_t i) { return json(std::string(static_cast<const arrow::LargeVarBinaryArray&>(column).value(i))); });
      break;
    case TypeId::Binary:
      fill([&](int64_t i) { return json(hex_text(static_cast<const arrow::BinaryArray&>(column).value(i))); });
      break;
    case TypeId::LargeBinary:
      fill([&](int64_t i) { return json(hex_text(static_cast<const arrow::LargeVarBinaryArray&>(column).value(i))); });
      break;
    case TypeId::FixedSizeBinary:
      fill([&](int64_t i) { return json(hex_text(static_cast<const arrow::FixedSizeBinaryArray&>(column).value(i))); });
      break;
    case TypeId::Date32: fill([&](int64_t i) { return json(iso_date(primitive<int32_t>(column).value(i))); }); break;
    case TypeId::Date64:
      fill([&](int64_t i) {
        const int64_t ms = primitive<int64_t>(column).value(i);
        // Rounds down to the day: -1 millisecond divides to 0 and has a negative remainder, so it
        // belongs to day -1, 1969-12-31.
        return json(iso_date(ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0)));
      });
      break;
    case TypeId::Time32: fill([&](int64_t i) { return json(iso_time(primitive<int32_t>(column).value(i), type)); }); break;
    case TypeId::Time64: fill([&](int64_t i) { return json(iso_time(primitive<int64_t>(column).value(i), type)); }); break;
    case TypeId::Duration:
      fill([&](int64_t i) { return json(iso_duration(primitive<int64_t>(column).value(i), type.unit())); });
      break;
    case TypeId::Timestamp: {
      std::shared_ptr<const TimeZone> zone;
      if (!type.timezone().empty()) {
        // The zone is looked up once per column, not per value. An unknown zone therefore fails
        // the column even if all its slots are null.
        VELTRANE_TRY(found, timestamp_zone(type.timezone()));
        zone = std::move(found);
      }
      fill([&](int64_t i) { return json(iso_timestamp(primitive<int64_t>(column).value(i), type, zone.get())); });
      break;
    }
    case TypeId::Decimal128:
      fill([&](int64_t i) { return json(decimal_text(primitive<__int128>(column).value(i), type.scale())); });
      break;
    case TypeId::Decimal256:
      fill([&](int64_t i) { return json(decimal256_text(primitive<arrow::Int256>(column).value(i), type.scale())); });
      break;
    case TypeId::Interval:
      switch (type.interval_unit()) {
        case arrow::IntervalUnit::YearMonth:
          fill([&](int64_t i) { return json(interval_text(primitive<int32_t>(column).value(i), 0, 0)); });
          break;
        case arrow::IntervalUnit::DayTime:
          fill([&](int64_t i) {
            const auto v = primitive<arrow::IntervalDayTime>(column).value(i);
            // Widened before multiplying, as the nanoseconds of a few seconds already exceed 32
            // bits.
            return json(interval_text(0, v.days, int64_t{v.milliseconds} * 1000000));
          });
          break;
        case arrow::IntervalUnit::MonthDayNano:
          fill([&](int64_t i) {
            const auto v = primitive<arrow::IntervalMonthDayNano>(column).value(i);
            return json(interval_text(v.months, v.days, v.nanoseconds));
          });
          break;
      }
      break;
    case TypeId::Union: {
      // Unions, and the nested kinds below, return at once: their helpers decide themselves which
      // slots are null, so fill and its validity test are bypassed.
      VELTRANE_TRY(values, union_values(static_cast<const arrow::UnionArray&>(column)));
      return std::optional<std::vector<json>>(std::move(values));
    }
    case TypeId::RunEndEncoded: {
      VELTRANE_TRY(values, run_end_values(static_cast<const arrow::RunEndEncodedArray&>(column)));
      return std::optional<std::vector<json>>(std::move(values));
    }
    case TypeId::List: {
      VELTRANE_TRY(values, list_values(static_cast<const arrow::ListArray&>(column)));
      return std::optional<std::vector<json>>(std::move(values));
    }
    case TypeId::LargeList: {
      VELTRANE_TRY(values, list_values(static_cast<const arrow::LargeListArray&>(column)));
      return std::optional<std::vector<json>>(std::move(values));
    }
    case TypeId::FixedSizeList: {
      VELTRANE_TRY(values, list_values(static_cast<const arrow::FixedSizeListArray&>(column)));
      return std::optional<std::vector<json>>(std::move(values));
    }
    case TypeId::Struct: {
      VELTRANE_TRY(objects, struct_array_to_jsonmap_array(static_cast<const arrow::StructArray&>(column)));
      // A struct is never null: its null slots hold their children's values.
      return std::optional<std::vector<json>>(std::move(objects));
    }
    default:
      // An empty optional is not an error: it tells the caller to apply its own rule for maps or
      // dictionaries, or to refuse the type.
      return std::optional<std::vector<json>>();
  }
  return std::optional<std::vector<json>>(std::move(out));
}

// A map at top level: an object per slot, keyed by its text keys.
Result<std::vector<json>> map_objects(const arrow::MapArray& map) {
  const auto& entries = static_cast<const arrow::StructArray&>(*map.values());
  const auto& key_type = *entries.children().at(0)->type();
  // JSON object keys are text, so other key types are refused here. The nested form in
  // array_to_json_array writes keys as ordinary values and has no such limit.
  if (key_type.id() != TypeId::Utf8)
    return json_error("data type " + key_type.debug() + " not supported in nested map for json writer");
  const auto& keys = static_cast<const arrow::StringArray&>(*entries.children()[0]);
  VELTRANE_TRY(values, array_to_json_array(*entries.children()[1]));
  std::vector<json> out(static_cast<size_t>(map.length()), nullptr);
  for (int64_t i = 0; i < map.length(); ++i) {
    if (map.is_null(i)) continue;
    json object = json::object();
    for (int64_t k = map.value_offset(i); k < map.value_offset(i) + map.value_length(i); ++k) {
      // A null key in any slot that is not null fails the whole column.
      if (keys.is_null(k)) return json_error("keys in a map should be non-null");
      // When a key occurs twice in one map, the later entry replaces the earlier one.
      object[std::string(keys.value(k))] = values[static_cast<size_t>(k)];
    }
    out[static_cast<size_t>(i)] = std::move(object);
  }
  return out;
}

// A dictionary at top level: each slot's dictionary value, converted by the
// top-level rules of the value type.
Result<std::vector<json>> dictionary_values(const arrow::DictionaryArray& dict) {
  const auto& dictionary = *dict.dictionary();
  // The dictionary is converted once, however many slots refer to it. Each value gets its own
  // one-cell row, the shape that set_column_for_json_list_rows fills.
  std::vector<json> cells(static_cast<size_t>(dictionary.length()), json::array({nullptr}));
  VELTRANE_CHECK(set_column_for_json_list_rows(cells, dictionary, 0));
  const auto& indices = *dict.indices();
  std::vector<json> out(static_cast<size_t>(dict.length()), nullptr);
  for (int64_t i = 0; i < dict.length(); ++i) {
    // A null index gives a null slot; a valid index that points at a null dictionary value gives
    // null as well, by way of its cell.
    if (indices.is_null(i)) continue;
    int64_t index = -1;
    switch (indices.type()->id()) {
      case TypeId::Int8: index = primitive<int8_t>(indices).value(i); break;
      case TypeId::Int16: index = primitive<int16_t>(indices).value(i); break;
      case TypeId::Int32: index = primitive<int32_t>(indices).value(i); break;
      case TypeId::Int64: index = primitive<int64_t>(indices).value(i); break;
      case TypeId::UInt8: index = primitive<uint8_t>(indices).value(i); break;
      case TypeId::UInt16: index = primitive<uint16_t>(indices).value(i); break;
      case TypeId::UInt32: index = primitive<uint32_t>(indices).value(i); break;
      default: return json_error("cannot cast dictionary to underlying values: index type " + indices.type()->debug());
    }
    // Checked before the cast to size_t below, where a negative index would become a huge one.
    if (index < 0 || index >= dictionary.length())
      return json_error("cannot cast dictionary to underlying values: index " + std::to_string(index) + " out of bounds");
    // Copied, not moved, because several slots may refer to the same dictionary value.
    out[static_cast<size_t>(i)] = cells[static_cast<size_t>(index)][0];
  }
  return out;
}

}  // namespace

// Writes one column at position col_idx by the top-level rules; the rows must be JSON arrays. All
// values are converted before the first row is touched, so a column that fails leaves the rows as
// they were.
Result<void> set_column_for_json_list_rows(std::span<json> rows, const arrow::Array& column, size_t col_idx) {
  std::vector<json> values;
  VELTRANE_TRY(shared, shared_rule_values(column));
  if (shared) {
    values = std::move(*shared);
  } else if (column.type()->id() == TypeId::Map) {
    VELTRANE_TRY(objects, map_objects(static_cast<const arrow::MapArray&>(column)));
    values = std::move(objects);
  } else if (column.type()->id() == TypeId::Dictionary) {
    VELTRANE_TRY(decoded, dictionary_values(static_cast<const arrow::DictionaryArray&>(column)));
    values = std::move(decoded);
  } else {
    return unsupported(*column.type(), "set_column_for_json_list_rows");
  }
  // The shorter side decides: rows beyond the column's length keep what they held.
  const auto n = std::min(rows.size(), values.size());
  for (size_t i = 0; i < n; ++i) rows[i][col_idx] = std::move(values[i]);
  return ok();
}

// The nested counterpart of set_column_for_json_list_rows, used for list elements and map values.
// It has no rule for dictionaries, so a list of dictionary values is refused although a dictionary
// column is accepted.
Result<std::vector<json>> array_to_json_array(const arrow::Array& array) {
  VELTRANE_TRY(shared, shared_rule_values(array));
  if (shared) return std::move(*shared);
  if (array.type()->id() == TypeId::Map) {
    // Nested: one object per entry, as a struct of key and value.
    const auto& map = static_cast<const arrow::MapArray&>(array);
    // All entries of all slots are converted in one pass; each slot then takes its range. A slot
    // with two entries becomes an array of two objects, in entry order and with duplicate keys
    // kept.
    VELTRANE_TRY(entries, struct_array_to_jsonmap_array(static_cast<const arrow::StructArray&>(*map.values())));
    std::vector<json> out(static_cast<size_t>(map.length()), nullptr);
    for (int64_t i = 0; i < map.length(); ++i) {
      if (map.is_null(i)) continue;
      const auto begin = entries.begin() + map.value_offset(i);
      out[static_cast<size_t>(i)] = std::vector<json>(begin, begin + map.value_length(i));
    }
    return out;
  }
  return unsupported(*array.type(), "array_to_json_array");
}

Result<std::vector<json>> struct_array_to_jsonmap_array(const arrow::StructArray& array) {
  const auto n = static_cast<size_t>(array.length());
  std::vector<json> objects(n, json::object());
  const auto& fields = array.type()->children();
  // Fields go through the top-level rules even when the struct sits inside a list, so a map field
  // is an object here and not an array of entries. Of two fields with the same name, the later one
  // stays.
  for (size_t j = 0; j < array.children().size() && j < fields.size(); ++j)
    VELTRANE_CHECK(set_column_for_json_rows(objects, n, *array.children()[j], fields[j].name));
  return objects;
}

Result<void> set_column_for_json_rows(std::span<nlohmann::json> rows, size_t row_count, const arrow::Array& column,
                                      const std::string& col_name) {
  // The count is capped by the span, so that the loop below cannot write past its end.
  row_count = std::min(row_count, rows.size());
  // One-cell list rows, so that both row shapes share the per-type rules.
  std::vector<nlohmann::json> cells(row_count, nlohmann::json::array({nullptr}));
  VELTRANE_CHECK(set_column_for_json_list_rows(cells, column, 0));
  for (size_t i = 0; i < row_count; ++i) rows[i][col_name] = std::move(cells[i][0]);
  return ok();
}

Result<std::vector<nlohmann::json>> record_batches_to_json_list_rows(std::span<const arrow::RecordBatchPtr> batches) {
  const size_t total = total_rows(batches);
  const size_t width = batches.empty() ? 0 : batches.front()->num_columns();
  // Every cell starts as null, so rows of a batch with fewer columns than the first keep nulls at
  // the end and all rows have the same width.
  std::vector<nlohmann::json> rows(total, nlohmann::json(std::vector<nlohmann::json>(width, nullptr)));
  if (total == 0) return rows;
  size_t base = 0;
  for (const auto& batch : batches) {
    const auto n = static_cast<size_t>(batch->num_rows());
    // A view of this batch's rows inside the full result: batches of 3 and 2 rows start at 0 and
    // 3. The vector must not be resized while such a view is in use.
    std::span<nlohmann::json> part(rows.data() + base, n);
    // A batch wider than the first has no cells for its extra columns.
    const size_t columns = std::min(width, batch->num_columns());
    for (size_t j = 0; j < columns; ++j) VELTRANE_CHECK(set_column_for_json_list_rows(part, *batch->column(j), j));
    base += n;
  }
  return rows;
}

Result<std::vector<nlohmann::json>> record_batches_to_json_object_rows(std::span<const arrow::RecordBatchPtr> batches) {
  const size_t total = total_rows(batches);
  std::vector<nlohmann::json> rows(total, nlohmann::json::object());
  // Also covers an empty span of batches, for which front() below would be undefined.
  if (total == 0) return rows;
  const auto& names = batches.front()->schema();
  size_t base = 0;
  for (const auto& batch : batches) {
    const auto n = static_cast<size_t>(batch->num_rows());
    std::span<nlohmann::json> part(rows.data() + base, n);
    // Columns are matched to the first batch's names by position; a later batch's own names are
    // not consulted. A column it lacks leaves its key out of the object, where the list rows would
    // hold a null.
    const size_t columns = std::min(names->num_fields(), batch->num_columns());
    for (size_t k = 0; k < columns; ++k) {
      VELTRANE_CHECK(set_column_for_json_rows(part, n, *batch->column(k), names->field(k).name));
    }
    base += n;
  }
  return rows;
}

TextCells row_to_text_cells(const nlohmann::json& row) {
  TextCells cells;
  // Anything but an array yields no cells instead of an error, so rows_to_text_cells still returns
  // one entry per row.
  if (!row.is_array()) return cells;
  cells.reserve(row.size());
  for (const auto& cell : row) cells.push_back(json_value_to_string(cell));
  return cells;
}

std::vector<TextCells> rows_to_text_cells(std::span<const nlohmann::json> rows) {
  std::vector<TextCells> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row_to_text_cells(row));
  return out;
}

std::vector<TextCells> clickhouse_rows_to_text_cells(std::span<const nlohmann::json> rows) {
  auto out = rows_to_text_cells(rows);
  for (auto& row : out) {
    for (auto& cell : row) {
      // Only a cell that equals the null text as a whole is emptied; one that merely contains it
      // stays. Cells that are already empty are skipped before the comparison reads them.
      if (cell && *cell == kClickhouseNullText) cell.reset();
    }
  }
  return out;
}

TextRowMap object_row_to_text_map(const nlohmann::json& row) {
  TextRowMap out;
  // A row that is not an object gives an empty map, as a row that is not an array gives no cells.
  if (!row.is_object()) return out;
  for (const auto& [name, value] : row.items()) out.insert_or_assign(name, json_value_to_string(value));
  return out;
}

}  // namespace veltrane
