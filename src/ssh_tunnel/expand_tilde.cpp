/*
 * Swaps the leading tilde for the home directory and keeps the slash: ~/k under /home/u gives
 * /home/u/k.
 */
#include "ssh_tunnel/expand_tilde.hpp"

#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace veltrane::ssh_tunnel {

std::string expand_tilde(const std::string& path) {
  if (path.size() < 2 || path.compare(0, 2, "~/") != 0) return path;
  auto home = home_dir();
  if (!home) return path;
  return lossy_utf8(home->native()) + path.substr(1);
}

}  // namespace veltrane::ssh_tunnel
