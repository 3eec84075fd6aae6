// The plain TCP side of the tunnel: an owned socket, name resolution (the
// first address only is ever used), a connect with a time-out and the
// non-blocking switch. Errors are the operating system's texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/process/pipe.hpp"

namespace veltrane::ssh_tunnel {

// An owned descriptor, closed on destruction (the core's one fd owner).
using Socket = process::Fd;

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Resolution errors name host and port the same way everywhere:
// "Failed to resolve SSH server address H:P: <text>" / "No addresses resolved for H:P".
std::variant<ResolvedAddress, std::string> resolve_first(const std::string& host, uint16_t port);

// Connects within `timeout`; on failure the operating system's error text.
std::variant<Socket, std::string> connect_with_timeout(const ResolvedAddress& address,
                                                       std::chrono::milliseconds timeout);

// Empty on success, else the error text.
std::string set_nonblocking(int fd, bool on);

// The system's text for an error number.
std::string os_error_text(int err);

}  // namespace veltrane::ssh_tunnel
