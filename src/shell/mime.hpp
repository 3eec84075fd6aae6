// Content types for the custom scheme: from the file extension, else from the
// first bytes of the content.
#pragma once

#include <string_view>

namespace veltrane::shell {

std::string_view mime_type(std::string_view path, std::string_view content);

}  // namespace veltrane::shell
