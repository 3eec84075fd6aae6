// The paths the app writes and removes for the user and for itself (exports,
// local files, result files). Only regular files are written or removed: an
// existing FIFO, device, socket or directory at the path is refused before
// anything is written, so a FIFO without a reader cannot hang a write and a
// device cannot swallow one; the open itself never blocks. A removal takes
// away a regular file or a link, never a node that is not ours.
#pragma once

#include <filesystem>

#include "core/process/pipe.hpp"
#include "core/result.hpp"

namespace veltrane {

// IoError InvalidInput "<path> is not a regular file" when `path` (links
// followed) exists and is anything but a regular file; ok when it is missing.
Result<void> refuse_non_regular_target(const std::filesystem::path& path);

// Opens `path` for writing, created (0666 less the umask) when missing,
// emptied unless `append`. The refusal above for a FIFO, device or socket,
// also for one that appears between the check and the open; otherwise the
// open's IoError (a directory: "Is a directory").
Result<process::Fd> open_write_target(const std::filesystem::path& path, bool append);

// Unlinks `path` itself (a link, not its target). IoError InvalidInput
// "<path> is not a regular file; it is not removed" for a FIFO, device or
// socket; otherwise the unlink's IoError (NotFound when missing).
Result<void> remove_regular_file(const std::filesystem::path& path);

}  // namespace veltrane
