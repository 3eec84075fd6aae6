// Unpacks an update package: a tar archive (plain or gzip) holding regular
// files and directories only. Absolute names, "..", links and device entries
// are refused, so a package can write nowhere but below `dest`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrane::shell {

Result<void> extract_package(std::string_view archive, const std::filesystem::path& dest);

}  // namespace veltrane::shell
