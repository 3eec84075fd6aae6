// UTF-8 checks and the lossy conversion used for texts that come from
// outside (child output, paths, library messages): every invalid sequence
// becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

}  // namespace veltrane
