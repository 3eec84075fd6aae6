// Directories that hold the user's data (result files, previews, the log).
// Missing components are made with mode 0700, readable by their owner only.
// A directory that exists is kept as its user has it (its mode, its owner):
// it is refused only when this user cannot use it, that is read, write and
// enter it, or when it is not a directory.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace veltrane {

// Failure: an IoError whose text names the directory and says what is wrong
// with it (the mkdir(2) that failed, or why this user cannot use it).
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace veltrane
