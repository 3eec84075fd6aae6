// Directories that hold the user's data (result files, previews, the log):
// readable by their owner only. Missing components are made with mode 0700
// and the directory itself is set to 0700 even when it existed; the files
// inside keep their own modes.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace veltrane {

// Failure: the IoError of the mkdir(2) or chmod(2) that failed.
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace veltrane
