// The zone reader on arbitrary bytes (a file of the tz database's folder,
// $TZDIR when set, is outside input) and the offsets the zone it reads gives
// at any instant, the ends of 64 bits among them; the same bytes as the
// POSIX rule that continues a zone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_zone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> instants = {kMin, kMin + 1, -1, 0, 1, 1700000000, kMax - 1, kMax};
  // The last eight bytes as one more instant.
  if (size >= 8) {
    int64_t at = 0;
    std::memcpy(&at, data + size - 8, sizeof at);
    instants.push_back(at);
  }
  if (const auto zone = veltrane::TimeZone::from_tzif(bytes)) {
    for (const int64_t at : instants) (void)zone->offset_at(at);
  }
  if (const auto rule = veltrane::TimeZone::Rule::parse(std::string(bytes))) {
    for (const int64_t at : instants) (void)rule->offset_at(at);
  }
  return 0;
}
