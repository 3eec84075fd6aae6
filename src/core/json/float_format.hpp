// Shortest round-trip text of a double, in the JSON writers' form:
// 1.5, 5555.0, 0.001, 1e-7, 1.5e300. Non-finite values have no JSON form.
#pragma once

#include <string>

namespace veltrane::json {

// Appends the shortest text that reads back as `value` (finite values only).
void append_float(std::string& out, double value);
std::string format_float(double value);

}  // namespace veltrane::json
