// The generic JSON content reader: text parsed as the page's messages are
// (any JSON value), then read into records through the buffered content
// tree. The tree must give back the value it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/json/content.hpp"
#include "core/json/json.hpp"
#include "core/json_test_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  try {
    const auto content = veltrane::json::Content::from_json(value);
    if (content.to_json() != value) {
      std::fprintf(stderr, "content tree changed the value: %s\n", value.dump().c_str());
      std::abort();
    }
  } catch (const veltrane::json::ReadFailure&) {
    // Refused (nested too deep): the typed reads below must refuse it too.
  }
  (void)veltrane::json::from_value<nlohmann::json>(value);
  (void)veltrane::json::from_value<jt::Response>(value);
  (void)veltrane::json::from_value<jt::Details>(value);
  (void)veltrane::json::from_value<jt::Request>(value);
  (void)veltrane::json::from_value<jt::KernelConfig>(value);
  (void)veltrane::json::from_value<std::vector<jt::Kind>>(value);
  (void)veltrane::json::from_value<std::optional<jt::Server>>(value);
  return 0;
}
