/*
 * Carries local TCP connections through an SSH server to a remote host and port. create_tunnel
 * tests the log-in, binds a loopback port and starts run_tunnel on a thread; run_tunnel gives each
 * accepted connection a thread running handle_connection, which opens a session and a channel and
 * hands both ends to relay. relay copies blocks through write_channel and write_local until a side
 * closes, a call fails or the process stops. The tunnel object ends the listener through the
 * shared Shutdown flag, while relays watch tunnel_threads_stopping() instead.
 */
#include "ssh_tunnel/ssh_tunnel.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "core/log/logger.hpp"
#include "core/runtime/race_blocking.hpp"
#include "ssh_tunnel/ssh_session.hpp"
#include "ssh_tunnel/tunnel_threads.hpp"

namespace veltrane::ssh_tunnel {

namespace {

constexpr const char* kTarget = "veltrane::ssh_tunnel";
constexpr size_t kBlockSize = 8192;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kRelayPause = std::chrono::milliseconds(10);
constexpr const char* kExiting = "the application is exiting";

std::string where(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

// Waits until the session's socket can move data in the direction libssh2
// is blocked on (or 100 ms pass), so a would-block write is retried soon.
void wait_for_session(LIBSSH2_SESSION* session, int fd) {
  // A write may be held up by something libssh2 has to read first, such as a window adjustment, so
  // the direction is asked for and not assumed to be outbound.
  const int dirs = libssh2_session_block_directions(session);
  short events = 0;
  if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
  if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
  if (events == 0) events = POLLIN | POLLOUT;
  pollfd p{fd, events, 0};
  ::poll(&p, 1, 100);
}

// Writes the whole block to the channel; false with the library's text on a
// failure. Would-block waits for the socket; nothing is ever dropped.
bool write_channel(LIBSSH2_SESSION* session, int fd, LIBSSH2_CHANNEL* channel, const char* data, size_t n,
                   std::string* error) {
  // Counts the bytes accepted so far, as one call may take only part of the block: if 5000 of 8192
  // go out, the next call offers the remaining 3192.
  size_t done = 0;
  while (done < n) {
    const ssize_t w = libssh2_channel_write_ex(channel, 0, data + done, n - done);
    if (w == LIBSSH2_ERROR_EAGAIN) {
      if (tunnel_threads_stopping()) {
        *error = kExiting;
        return false;
      }
      // The count has not moved, so the retry offers the same bytes again, as libssh2 expects
      // after a would-block write.
      wait_for_session(session, fd);
      continue;
    }
    if (w < 0) {
      *error = library_error_text(session);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Writes the whole block to the local (non-blocking) socket.
bool write_local(int fd, const char* data, size_t n, std::string* error) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the whole process.
    const ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (tunnel_threads_stopping()) {
          *error = kExiting;
          return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      *error = os_error_text(errno);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Both the session and local_fd must be non-blocking, or a quiet side would hold up the other. A
// turn moves at most one block each way and then sleeps 10 ms, so a connection carries at most
// about 100 x 8192 bytes, some 800 KB, per second in each direction. Closing the channel is left
// to handle_connection.
void relay(LIBSSH2_SESSION* session, int session_fd, LIBSSH2_CHANNEL* channel, int local_fd) {
  std::vector<char> up(kBlockSize, 0);
  std::vector<char> down(kBlockSize, 0);
  std::string error;
  for (;;) {
    const ssize_t n = ::recv(local_fd, up.data(), up.size(), 0);
    if (n == 0) {
      log::debug(kTarget, "SSH Tunnel: Local connection closed");
      return;
    }
    if (n > 0) {
      if (!write_channel(session, session_fd, channel, up.data(), static_cast<size_t>(n), &error)) {
        log::error(kTarget, "Failed to write to SSH channel: " + error);
        return;
      }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log::error(kTarget, "Failed to read from local stream: " + os_error_text(errno));
      return;
    }

    const ssize_t m = libssh2_channel_read_ex(channel, 0, down.data(), down.size());
    if (m == 0) {
      log::debug(kTarget, "SSH Tunnel: Remote connection closed");
      return;
    }
    if (m > 0) {
      if (!write_local(local_fd, down.data(), static_cast<size_t>(m), &error)) {
        log::error(kTarget, "Failed to write to local stream: " + error);
        return;
      }
    } else if (m != LIBSSH2_ERROR_EAGAIN) {
      log::error(kTarget, "Failed to read from SSH channel: " + library_error_text(session));
      return;
    }

    // libssh2 reports EOF only when no data is left queued for the channel, so the last blocks are
    // delivered before the relay ends.
    if (libssh2_channel_eof(channel)) {
      log::debug(kTarget, "SSH Tunnel: Channel EOF");
      return;
    }
    if (tunnel_threads_stopping()) {
      log::debug(kTarget, "SSH Tunnel: Relay stopped at exit");
      return;
    }
    std::this_thread::sleep_for(kRelayPause);
  }
}

struct ChannelDeleter {
  void operator()(LIBSSH2_CHANNEL* c) const { libssh2_channel_free(c); }
};

// The parameters are taken by value so that they live in the coroutine's frame across the
// co_await. The log-in is tested before the port is bound, so a failed log-in never opens a port.
runtime::awaitable<Result<std::shared_ptr<SshTunnel>>> create_tunnel(std::shared_ptr<const SshTunnelConfig> config,
                                                                     runtime::CancellationToken token) {
  log::debug(kTarget, "SSH Tunnel: Testing SSH connection to " + where(config->host, config->port));
  std::function<Result<void>()> job = [copy = *config] { return SshTunnel::test_ssh_connection(copy); };
  auto testing = runtime::race_blocking(std::move(job), token, "SSH test task failed: ");
  VELTRANE_CO_CHECK(co_await std::move(testing));
  log::debug(kTarget, "SSH Tunnel: SSH authentication test successful");

  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    co_return Error::generic("Failed to bind local port: " + os_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    co_return Error::generic("Failed to get local address: " + os_error_text(errno));
  }
  const uint16_t port = ntohs(address.sin_port);
  log::debug(kTarget, "SSH Tunnel: Bound to local port " + std::to_string(port));

  // Shared by the tunnel object and the listener thread, so the flag stays valid whichever of them
  // goes first.
  auto shutdown = std::make_shared<SshTunnel::Shutdown>();
  std::shared_ptr<const TunnelThread> listener_thread;
  try {
    // std::function needs a copyable body: the socket rides in a shared box.
    auto socket = std::make_shared<Socket>(std::move(listener));
    // The body can run only once: it moves the socket, the settings and the flag out of its
    // captures.
    listener_thread = start_tunnel_thread([socket, copy = *config, shutdown]() mutable {
      auto r = SshTunnel::run_tunnel(std::move(*socket), std::move(copy), std::move(shutdown));
      if (!r) log::error(kTarget, "SSH tunnel error: " + r.error().debug());
    });
  } catch (const std::exception& e) {
    co_return Error::generic(std::string("Failed to start the SSH tunnel listener: ") + e.what());
  }
  co_return std::make_shared<SshTunnel>(std::move(shutdown), std::move(listener_thread), port, *config);
}

}  // namespace

runtime::awaitable<Result<std::shared_ptr<SshTunnel>>> SshTunnel::create(SshTunnelConfig config,
                                                                         runtime::CancellationToken token) {
  auto shared = std::make_shared<const SshTunnelConfig>(std::move(config));
  return create_tunnel(std::move(shared), std::move(token));
}

SshTunnel::~SshTunnel() {
  log::debug(kTarget, "SSH Tunnel: Shutting down");
  // The listener reads the flag under the same mutex. Relays do not look at it, which is why they
  // outlive the tunnel.
  std::lock_guard<std::mutex> lock(shutdown_->mutex);
  shutdown_->requested = true;
}

// Speaks for the local port only. Whether the SSH server can still be reached shows when a
// connection is accepted and its session opened.
bool SshTunnel::is_listening() const { return !listener_thread_->ended(); }

Result<void> SshTunnel::test_ssh_connection(const SshTunnelConfig& config) {
  auto session = SshSession::open(config, AuthContext::LoginTest);
  if (!session) return std::move(session).error();
  log::debug(kTarget, "SSH Tunnel: Test authentication successful for user " + config.user);
  return ok();
}

Result<void> SshTunnel::run_tunnel(Socket listener, SshTunnelConfig config, std::shared_ptr<Shutdown> shutdown) {
  // A blocking accept4 would sit waiting for a client and not come back to look at the shutdown
  // flag.
  if (auto e = set_nonblocking(listener.get(), true); !e.empty()) {
    return Error::generic("Failed to set non-blocking: " + e);
  }
  log::debug(kTarget, "SSH Tunnel: Waiting for connections on local port...");
  for (;;) {
    {
      // The lock covers only this look at the flag, not the pause or the accept, so the tunnel's
      // destructor is not held up by them.
      std::lock_guard<std::mutex> lock(shutdown->mutex);
      if (shutdown->requested || tunnel_threads_stopping()) {
        log::debug(kTarget, "SSH Tunnel: Shutdown requested");
        return ok();
      }
    }
    // On Linux the new socket does not inherit the listener's non-blocking mode; handle_connection
    // sets it before the relay.
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      return Error::generic("Failed to accept connection: " + os_error_text(errno));
    }
    log::debug(kTarget, "SSH Tunnel: Accepted local connection");
    try {
      auto local = std::make_shared<Socket>(fd);
      // Each connection gets its own copy of the settings, so its thread needs nothing from the
      // listener, which may end first.
      start_tunnel_thread([local, copy = config]() mutable {
        auto r = SshTunnel::handle_connection(std::move(*local), std::move(copy));
        if (!r) log::error(kTarget, "SSH tunnel connection error: " + r.error().debug());
      });
    } catch (const std::exception& e) {
      // The accepted socket went with the body and is closed: the client sees its connection end.
      log::error(kTarget, std::string("SSH tunnel connection error: could not start a thread: ") + e.what());
    }
  }
}

Result<void> SshTunnel::handle_connection(Socket local, SshTunnelConfig config) {
  log::debug(kTarget, "SSH Tunnel: Establishing SSH connection to " + where(config.host, config.port));
  auto opened = SshSession::open(config, AuthContext::Relay);
  if (!opened) return std::move(opened).error();
  SshSession& session = *opened;
  log::debug(kTarget, "SSH Tunnel: Authenticated successfully");
  log::debug(kTarget, "SSH Tunnel: Opening channel to " + where(config.remote_host, config.remote_port));
  // The last two arguments are the originator address and port reported to the server; nothing is
  // bound to them. The session is still blocking here, so a null channel is a real failure and not
  // a would-block.
  std::unique_ptr<LIBSSH2_CHANNEL, ChannelDeleter> channel(libssh2_channel_direct_tcpip_ex(
      session.raw(), config.remote_host.c_str(), config.remote_port, "127.0.0.1", 22));
  if (!channel) return Error::generic("Failed to open SSH channel: " + library_error_text(session.raw()));
  log::debug(kTarget, "SSH Tunnel: Channel established, starting data transfer");

  // Only now, with log-in and channel set up by blocking calls, do both ends switch to the
  // non-blocking mode that relay needs.
  libssh2_session_set_blocking(session.raw(), 0);
  if (auto e = set_nonblocking(local.get(), true); !e.empty()) {
    return Error::generic("Failed to set non-blocking: " + e);
  }
  relay(session.raw(), session.socket_fd(), channel.get(), local.get());

  // The session is still non-blocking, so these two calls may return before the close is complete.
  libssh2_channel_close(channel.get());
  libssh2_channel_wait_closed(channel.get());
  log::debug(kTarget, "SSH Tunnel: Connection closed");
  // Must come before the channel is freed: freeing may have to exchange messages with the server,
  // which a non-blocking session could put off.
  SshSession::release_blocking(session.raw());
  channel.reset();
  return ok();
}

}  // namespace veltrane::ssh_tunnel
