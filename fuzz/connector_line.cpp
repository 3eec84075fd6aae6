// One line of an import connector's standard output (a program we do not
// control, run in a container).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "etl/airbyte_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto read = veltrane::etl::read_connector_line(line);
  if (const auto* item = std::get_if<veltrane::etl::DestinationRecord>(&read)) {
    if (const auto* r = std::get_if<veltrane::etl::DestinationRecord::Record>(&item->value)) (void)r->record.data.dump();
  }
  return 0;
}
