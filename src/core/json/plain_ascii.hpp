#pragma once

#include <cstddef>
#include <string_view>

namespace veltrane::json {

// The length of the leading run of `s` whose bytes stand for themselves in a
// JSON string written in ASCII: printable ASCII other than a quote or a
// backslash. Read eight bytes at a time, since most text is such a run.
size_t plain_ascii_prefix(std::string_view s);

}  // namespace veltrane::json
