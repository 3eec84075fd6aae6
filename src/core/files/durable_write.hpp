// Replacing a file's contents so that a crash or power cut leaves either the
// old or the new contents, never an empty or partial file: a temporary file
// beside it is written and fsync'd, renamed over it, and the directory is
// fsync'd so the rename itself lasts. The file keeps its mode (new ones get
// 0666 less the umask).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace veltrane {

// Failure: the IoError of the step that failed; the temporary file is removed.
Result<void> write_file_durably(const std::filesystem::path& file, std::string_view contents);

}  // namespace veltrane
