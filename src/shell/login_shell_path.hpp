// Takes PATH from the user's login shell ($SHELL -ilc env, stdin from
// /dev/null, at most 5 s). Only PATH changes; every failure leaves the
// environment as it was.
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
