// The strict JSON record reader on arbitrary text, read as records of every
// codec shape (structs, optionals, internally and externally tagged unions,
// name enums, UUIDs, free JSON values). Whatever it accepts must write back
// to text that reads again to the same value: read, write, read, write gives
// the same text twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/json_test_types.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  T first{};
  if (veltrane::json::read_str(text, first)) return;
  const std::string written = veltrane::json::to_string(first);
  T second{};
  if (auto err = veltrane::json::read_str(written, second)) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", err->to_string().c_str(), written.c_str());
    std::abort();
  }
  const std::string again = veltrane::json::to_string(second);
  if (again != written) {
    std::fprintf(stderr, "second write differs:\n%s\n%s\n", written.c_str(), again.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<nlohmann::json>(text);
  round_trip<jt::Response>(text);
  round_trip<jt::Details>(text);
  round_trip<jt::Request>(text);
  round_trip<jt::KernelConfig>(text);
  round_trip<std::vector<jt::Kind>>(text);
  round_trip<std::optional<double>>(text);
  round_trip<std::vector<int64_t>>(text);
  return 0;
}
