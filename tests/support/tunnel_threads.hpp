// SSH tunnel threads are joined only by the app's exit hook. Tests that open
// tunnels without it wait, before the process exits, until the debug log
// shows every listener and relayed connection ended, so none of them meets
// the libraries' exit clean-up.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace veltrane::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits up to 5 s.
inline void wait_for_tunnel_threads(const std::filesystem::path& log_file) {
  for (int i = 0; i < 50; ++i) {
    const std::string text = read_file(log_file);
    if (occurrences(text, "SSH Tunnel: Bound to local port") == occurrences(text, "SSH Tunnel: Shutdown requested") &&
        occurrences(text, "SSH Tunnel: Channel established") == occurrences(text, "SSH Tunnel: Connection closed"))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace veltrane::testing
