// ASCII white space (space, tab, LF, CR, FF, VT) off both ends of a text.
// Unicode white space is another matter (machine_uid.cpp trims that).
#pragma once

#include <string_view>

namespace veltrane {

inline std::string_view ascii_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace veltrane
