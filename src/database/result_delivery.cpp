/*
 * Checks event names by decoding them as UTF-8 one code point at a time, stopping at the first
 * malformed sequence or disallowed character; an empty name passes.
 */
#include "database/result_delivery.hpp"

#include <locale.h>
#include <wctype.h>


namespace veltrane::database {

namespace {

// Decodes one UTF-8 sequence at text[i]; false when it is malformed.
bool next_code_point(std::string_view text, size_t& i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return false;
  // The shifted mask keeps the lead byte's payload bits: for length 3 it is 0x0F, so E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  out = cp;
  return true;
}

// Unicode letters and digits from the C library's UTF-8 character classes.
bool is_unicode_alphanumeric(char32_t cp) {
  // Built once and kept for the process; if creation fails, every non-ASCII character is refused.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    char32_t cp = 0;
    if (!next_code_point(name, i, cp)) return false;
    // Setting bit 0x20 folds ASCII capitals onto lowercase, so one range test covers both.
    const bool ok = cp == '-' || cp == '/' || cp == ':' || cp == '_' ||
                    (cp < 0x80 ? ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || (cp >= '0' && cp <= '9')
                               : is_unicode_alphanumeric(cp));
    if (!ok) return false;
  }
  return true;
}

}  // namespace veltrane::database
