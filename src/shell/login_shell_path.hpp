// Takes PATH from the user's login shell ($SHELL -ilc, stdin from
// /dev/null, at most 5 s), which prints its environment NUL-separated
// (env -0) between two markers of this start, so that nothing an rc file
// prints and no variable's value is taken for it. Only PATH changes; every
// failure leaves the environment as it was.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace veltrane::shell {

// The PATH the shell reports, or none.
std::optional<std::string> login_shell_path(const std::string& shell,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Applies login_shell_path($SHELL) to this process.
void import_login_shell_path();

}  // namespace veltrane::shell
