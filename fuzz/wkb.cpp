// The well-known binary reader on arbitrary bytes (geometry columns of query
// results), and the text writer on whatever it reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "wkb/byte_reader.hpp"
#include "wkb/wkb_reader.hpp"
#include "wkb/wkt_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltrane::wkb::ByteReader reader(std::span<const uint8_t>(data, size));
  auto geometry = veltrane::wkb::wkb_to_geom(reader);
  if (reader.position() > size) {
    std::fprintf(stderr, "read past the end: %zu of %zu\n", reader.position(), size);
    std::abort();
  }
  if (const auto* g = std::get_if<veltrane::wkb::Geometry>(&geometry)) (void)veltrane::wkb::to_wkt(*g);
  return 0;
}
