// Writing and removing files the front end names. Paths are taken as they
// are (the user picked them or the front end keeps them); a path holding a
// NUL byte is refused before the system is asked, so it cannot be cut short.
#pragma once

#include <string>

#include "core/result.hpp"

namespace veltrane::util {

// unlink(2): a directory is not removed, nor a FIFO, device or socket.
// Failure: IoError with the system's text or that refusal.
Result<void> remove_file(const std::string& path);

// Creates the file when missing (mode 0666 before the umask); appends or
// truncates. An existing target that is not a regular file is refused
// without waiting on it. Failures: "Failed to open file: ..." / "Failed to write to file: ...".
Result<void> write_local_file(const std::string& path, const std::string& contents, bool append);

}  // namespace veltrane::util
