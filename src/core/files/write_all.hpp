// Writing a whole buffer to a descriptor: a write interrupted by a signal is
// retried and a short one continues with the rest, so the caller sees either
// every byte written or the error that stopped it.
#pragma once

#include <span>
#include <string_view>

#include "core/io_error.hpp"
#include "core/result.hpp"

namespace veltrane {

// Failure: an IoError, of the write that failed; a write that takes no byte
// fails as "failed to write whole buffer". A reader that went away gives
// BrokenPipe (SIGPIPE is ignored by the app).
Result<void> write_all(int fd, std::string_view data);
// The same for `parts` one after another, gathered into as few calls as the
// system takes (empty parts are passed over).
Result<void> write_all(int fd, std::span<const std::string_view> parts);

}  // namespace veltrane
