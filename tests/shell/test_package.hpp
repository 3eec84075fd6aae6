// Update packages for tests: a ustar archive built by hand from
// (name, content, type) entries, as the updater unpacks it.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

inline std::string tar(const std::vector<std::tuple<std::string, std::string, char>>& entries) {
  std::string out;
  for (auto& [name, content, type] : entries) {
    char h[512] = {0};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    h[156] = type;
    std::memcpy(h + 257, "ustar", 5);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : std::string(h, 512)) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += content;
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}
