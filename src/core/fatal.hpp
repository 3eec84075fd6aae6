// Ending the process on an unrecoverable error: the message goes to
// standard error, then to the crash-report hook (if one is installed; it is
// awaited), then the process exits with status 101.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veltrane {

[[noreturn]] void fatal(std::string_view message);

// Installed by the crash-report client; called once with the message before exit.
void set_fatal_hook(std::function<void(const std::string&)> hook);

}  // namespace veltrane
