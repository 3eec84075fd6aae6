/*
 * Makes, prints and parses 16-byte UUIDs. new_v4 fills the bytes at random and then stamps the
 * version and variant bits. Parsing reduces the accepted spellings to 32 hex digits and packs them
 * in pairs; try_parse reports failure through a reason string, which parse wraps in an Error.
 */
#include "core/json/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "core/hex_digit.hpp"

namespace veltrane {

// The kernel's generator: it has no process-wide state to tear down, so ids
// can still be made by threads that run while the process exits.
Uuid Uuid::new_v4() {
  std::array<uint8_t, 16> b{};
  size_t filled = 0;
  while (filled < b.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest.
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // On any other error the whole array is filled afresh from random_device, including bytes
      // already received.
      std::random_device rd;
      for (auto& x : b) x = static_cast<uint8_t>(rd());
      break;
    }
  }
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xF7 turns into
  // 0x47 and 0xB7.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto x : bytes_)
    if (x) return false;
  return true;
}

std::string Uuid::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes_[i] >> 4]);
    s.push_back(hex[bytes_[i] & 0xF]);
  }
  return s;
}

// out is written only on success and reason only on failure.
bool Uuid::try_parse(std::string_view text, Uuid& out, std::string& reason) {
  std::string_view s = text;
  // Both wrapped forms must hold the hyphenated text: 45 is 9 + 36, and 38 is 36 + 2.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 32) {
    digits = std::string(s);
  } else if (s.size() == 36) {
    static const size_t group_len[5] = {8, 4, 4, 4, 12};
    size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
      if (g > 0) {
        if (s[pos] != '-') {
          reason = "invalid group separator at " + std::to_string(pos + 1) + ": expected `-`";
          return false;
        }
        ++pos;
      }
      // A hyphen inside a group is copied too and fails later as an invalid character.
      digits.append(s.substr(pos, group_len[g]));
      pos += group_len[g];
    }
  } else {
    reason = "invalid length: expected length 32 for simple format or 36 for hyphenated format, found " +
             std::to_string(text.size());
    return false;
  }
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 32; ++i) {
    const int h = hex_digit_value(digits[i]);
    if (h < 0) {
      reason = std::string("invalid character: expected [0-9a-fA-F-], found `") + digits[i] + "`";
      return false;
    }
    // Two digits share a byte, high half first: "a7" gives 0x0a, then 0xa7.
    b[i / 2] = static_cast<uint8_t>(b[i / 2] << 4 | h);
  }
  out = Uuid(b);
  return true;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  std::string reason;
  if (!try_parse(text, u, reason)) return Error::generic("UUID parsing failed: " + reason);
  return u;
}

}  // namespace veltrane
