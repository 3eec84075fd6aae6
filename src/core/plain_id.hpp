// Ids chosen by the page that the app forms into file names or event names
// (operation ids, session ids, message ids): one or more ASCII letters,
// digits, '-' and '_', nothing else.
#pragma once

#include <string_view>

namespace veltrane {

inline bool is_plain_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace veltrane
