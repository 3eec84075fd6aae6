#include "ssh_tunnel/tcp_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io_error.hpp"

namespace veltrane::ssh_tunnel {

std::string os_error_text(int err) { return IoError::from_errno(err).display(); }

std::variant<ResolvedAddress, std::string> resolve_first(const std::string& host, uint16_t port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    const std::string text = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc));
    return "Failed to resolve SSH server address " + where + ": " + text;
  }
  if (!list) return "No addresses resolved for " + where;
  ResolvedAddress out;
  std::memcpy(&out.address, list->ai_addr, list->ai_addrlen);
  out.length = list->ai_addrlen;
  ::freeaddrinfo(list);
  return out;
}

std::variant<Socket, std::string> connect_with_timeout(const ResolvedAddress& address,
                                                       std::chrono::milliseconds timeout) {
  Socket sock(::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return os_error_text(errno);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    if (errno != EINPROGRESS) return os_error_text(errno);
    pollfd p{sock.get(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return os_error_text(errno);
    if (rc == 0) return os_error_text(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error_text(errno);
    if (err != 0) return os_error_text(err);
  }
  if (auto e = set_nonblocking(sock.get(), false); !e.empty()) return e;
  return sock;
}

std::string set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_error_text(errno);
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return os_error_text(errno);
  return {};
}

}  // namespace veltrane::ssh_tunnel
