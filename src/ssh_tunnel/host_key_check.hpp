// Checks an SSH server's host key against the user's ~/.ssh/known_hosts and
// the app's own known_hosts file in the data directory. A host found in
// neither is trusted on first use: its key is added to the app's file and
// logged. A key that differs from a known one is refused.
#pragma once

#include <cstdint>
#include <string>

#include <libssh2.h>

#include "core/result.hpp"

namespace veltrane::ssh_tunnel {

// `session` has completed its handshake.
Result<void> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, uint16_t port);

}  // namespace veltrane::ssh_tunnel
