// How a failure is logged, so that a user's report shows what went wrong
// apart from what happens in ordinary use, and keeps the statements out.
// Levels: Warn for a fault; Info for a user's own cancel and for the
// credential prompts (the page asks for the secret and goes on); Debug for
// an outcome the caller expects (`Error::expected`). The text: its summary
// (`error_summary`), the whole text as a debug record only.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/log/logger.hpp"

namespace veltrane::log {

Level failure_level(const Error& error);

// "<what> failed: <summary>" at `level`; the whole text at Debug when the
// summary left some of it out.
void write_failure(Level level, std::string_view target, std::string_view what, std::string_view error_text);

inline void write_failure(std::string_view target, std::string_view what, const Error& error) {
  write_failure(failure_level(error), target, what, error.display());
}

}  // namespace veltrane::log
