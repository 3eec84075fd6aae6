// The SSH settings of one tunnel. A plain value: the log-in test, the
// listener and every relayed connection each own a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veltrane::ssh_tunnel {

struct SshTunnelConfig {
  std::string host;  // the SSH server
  uint16_t port = 22;
  std::string user;
  std::string remote_host;  // the database server, as the SSH server resolves it
  uint16_t remote_port = 0;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;  // as entered; may begin with "~/"
  std::optional<std::string> private_key_passphrase;

  friend bool operator==(const SshTunnelConfig&, const SshTunnelConfig&) = default;
};

}  // namespace veltrane::ssh_tunnel
