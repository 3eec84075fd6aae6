// pick_file: the GTK native file chooser for one existing file, modal to the
// main window, run on the GTK thread while the calling task waits.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::util {

// The chosen file's path, or nothing when the chooser was cancelled.
boost::asio::awaitable<Result<std::optional<std::string>>> pick_file(shell::AppHandle& app);

// The answer for a chooser's outcome: null path = cancelled; a path that
// is not UTF-8 fails with "Failed to convert path to string".
Result<std::optional<std::string>> chosen_path_result(const char* path);

}  // namespace veltrane::util
