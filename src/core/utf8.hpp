// UTF-8 checks and the lossy conversion used for texts that come from
// outside (child output, paths, library messages): every invalid sequence
// becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

bool is_valid_utf8(std::string_view bytes);
// The same, inline for short ASCII values (numbers, dates, short words),
// which most cells of a result are, so that they cost no call.
inline bool is_valid_utf8_cell(std::string_view bytes) {
  if (bytes.size() <= 16) {
    unsigned char high = 0;
    for (const char c : bytes) high |= static_cast<unsigned char>(c);
    if ((high & 0x80) == 0) return true;
  }
  return is_valid_utf8(bytes);
}
std::string lossy_utf8(std::string_view bytes);
// The same, but every run of bytes that are no valid sequence becomes one
// U+FFFD: the chDB engine's JSON output replaces them so.
std::string lossy_utf8_runs(std::string_view bytes);
// A value that is not UTF-8, as a text that keeps every byte: "0x" and the
// bytes in lowercase hexadecimal, as binary values are shown.
std::string binary_text(std::string_view bytes);

}  // namespace veltrane
