// One logged-in SSH session: the TCP connection to the server (first
// resolved address, 10 s connect time-out), the handshake, the host-key
// check and the log-in, with the texts the user sees when a step fails.
// A session belongs to one thread; it is freed, socket included, on every
// path.
#pragma once

#include <memory>

#include <libssh2.h>

#include "core/result.hpp"
#include "ssh_tunnel/auth_messages.hpp"
#include "ssh_tunnel/ssh_tunnel_config.hpp"
#include "ssh_tunnel/tcp_socket.hpp"

namespace veltrane::ssh_tunnel {

class SshSession {
 public:
  // Blocking. `context` picks the wording of connect and log-in failures.
  static Result<SshSession> open(const SshTunnelConfig& config, AuthContext context);

  SshSession(SshSession&&) noexcept = default;
  SshSession& operator=(SshSession&&) noexcept = default;
  ~SshSession();

  LIBSSH2_SESSION* raw() const { return session_.get(); }
  int socket_fd() const { return socket_.get(); }

  // Blocking again, with a short time-out, so that channels and the session
  // itself can really be freed after a non-blocking relay.
  static void release_blocking(LIBSSH2_SESSION* session);

 private:
  struct SessionDeleter {
    void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
  };
  SshSession(Socket socket, LIBSSH2_SESSION* session) : socket_(std::move(socket)), session_(session) {}

  // Declared first so that it is closed after the session is freed.
  Socket socket_;
  std::unique_ptr<LIBSSH2_SESSION, SessionDeleter> session_;
};

// "[Session(code)] message" for the session's last library error.
std::string library_error_text(LIBSSH2_SESSION* session);

}  // namespace veltrane::ssh_tunnel
