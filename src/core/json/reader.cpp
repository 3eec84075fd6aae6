/*
 * Parses text into a JSON tree, turning a read failure into an Error.
 */
#include "core/json/reader.hpp"

namespace veltrane::json {

Result<nlohmann::json> parse_value(std::string_view text) {
  nlohmann::json out;
  if (auto err = read_str(text, out)) return Error::generic(err->to_string());
  return out;
}

}  // namespace veltrane::json
