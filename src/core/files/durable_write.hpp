// Replacing a file's contents so that a crash or power cut leaves either the
// old or the new contents, never an empty or partial file: a temporary file
// beside it is written and fsync'd, renamed over it, and the directory is
// fsync'd so the rename itself lasts. The temporary file is always a new
// one (never a link or file found at its name), and the rename replaces a
// link at the file's name rather than writing through it. The file keeps its
// permission bits, not a set-user-id, set-group-id or sticky bit (new ones
// get 0666 less the umask), unless a mode is given.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrane {

// Failure: the IoError of the step that failed; the temporary file is removed.
Result<void> write_file_durably(const std::filesystem::path& file, std::string_view contents,
                                std::optional<mode_t> mode = std::nullopt);

// The same for the file `name` (no "/" in it) in the directory open as
// `dir_fd`: nothing outside that directory is looked at.
Result<void> write_file_durably_at(int dir_fd, const std::string& name, std::string_view contents,
                                   std::optional<mode_t> mode = std::nullopt);

}  // namespace veltrane
