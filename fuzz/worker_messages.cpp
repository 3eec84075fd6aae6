// The engine worker's request and reply lines, read by both ends of the pipe.
// A line that reads must write back to a line that reads to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chdb_lib/lib.hpp"

namespace {

template <class Parse>
void round_trip(std::string_view line, Parse parse) {
  auto first = parse(line);
  if (!first) return;
  const std::string written = chdb_lib::to_json(*first);
  auto second = parse(written);
  if (!second) {
    std::fprintf(stderr, "written line does not read back: %s\n", written.c_str());
    std::abort();
  }
  if (chdb_lib::to_json(*second) != written) {
    std::fprintf(stderr, "second write differs: %s\n", written.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  round_trip(line, chdb_lib::parse_request);
  round_trip(line, chdb_lib::parse_response);
  if (auto id = chdb_lib::request_id_of(line)) {
    if (!chdb_lib::parse_request_id(*id)) {
      std::fprintf(stderr, "request id that is not an id: %s\n", id->c_str());
      std::abort();
    }
  }
  return 0;
}
