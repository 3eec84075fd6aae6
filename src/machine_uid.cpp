#include "machine_uid.hpp"

#include <fstream>
#include <sstream>

namespace veltrane {

namespace {

// Unicode White_Space in UTF-8, plus the double quote.
size_t trim_width_at(const std::string& s, size_t i, bool backwards) {
  static const char* const kTrimmed[] = {
      "\"", " ", "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
      "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (const char* t : kTrimmed) {
    const std::string_view tv(t);
    if (!backwards && s.compare(i, tv.size(), tv) == 0) return tv.size();
    if (backwards && i >= tv.size() && s.compare(i - tv.size(), tv.size(), tv) == 0) return tv.size();
  }
  return 0;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t w = trim_width_at(s, b, false);
    if (w == 0) break;
    b += w;
  }
  while (e > b) {
    const size_t w = trim_width_at(s, e, true);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

}  // namespace

Result<std::string> get_machine_id_from(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    if (in.bad()) continue;
    return trim(line);
  }
  return Error::generic("No readable machine-id file.");
}

Result<std::string> get_machine_id() { return get_machine_id_from({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

Result<std::string> get_machine_uid() {
  auto id = get_machine_id();
  if (!id) return Error::generic("Could not get machine uid.");
  return id;
}

}  // namespace veltrane
