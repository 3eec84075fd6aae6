// "~/..." to a path under the user's home directory; every other path (a
// lone "~", "~user/...", a tilde further in) comes back as it is, and so does
// any path when the home directory is unknown.
#pragma once

#include <string>

namespace veltrane::ssh_tunnel {

std::string expand_tilde(const std::string& path);

}  // namespace veltrane::ssh_tunnel
