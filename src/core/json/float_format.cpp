/*
 * Writes a double by taking its shortest scientific digits from std::to_chars and placing the
 * decimal point itself. Sign, zero and non-finite values are dealt with first, so the layout code
 * sees only positive finite numbers.
 */
#include "core/json/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace veltrane::json {

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which a comparison with 0 would miss; it comes out as
  // -0.0.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d.ddde[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  // 5555.0 gives digits 5555, kk 4, k 0: 5555.0. 1.5 gives kk 1, k -1: 1.5. 0.001 gives kk -2: two
  // zeros after the point. 1e16 gives kk 17, so it keeps an exponent.
  const int k = kk - n;      // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

std::string format_float(double value) {
  std::string s;
  append_float(s, value);
  return s;
}

}  // namespace veltrane::json
