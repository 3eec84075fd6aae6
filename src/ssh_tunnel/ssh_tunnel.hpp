// A local TCP endpoint on 127.0.0.1 that reaches a database server through an
// SSH server, by local port forwarding over direct-tcpip channels.
//
// Creation proves the SSH log-in works (on the blocking pool, raced against
// the caller's token), then binds 127.0.0.1:0 and starts a listener thread.
// Every accepted local connection gets a thread and an SSH session of its own
// carrying one channel, so no libssh2 session is ever shared between threads.
// Dropping the last reference asks the listener to stop (it closes the port
// within about 100 ms); connections already relayed run on until one of
// their sides closes. A tunnel never waits for its threads: they are
// started and joined by tunnel_threads, whose stop at exit ends them all.
//
//   auto tunnel = co_await SshTunnel::create(std::move(config), token);
//   if (tunnel) connect_db("127.0.0.1", (*tunnel)->local_port());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "ssh_tunnel/ssh_tunnel_config.hpp"
#include "ssh_tunnel/tcp_socket.hpp"
#include "ssh_tunnel/tunnel_threads.hpp"

namespace veltrane::ssh_tunnel {

class SshTunnel {
 public:
  // `requested` is set once, when the tunnel is released, and read by the
  // listener each turn.
  struct Shutdown {
    std::mutex mutex;
    bool requested = false;
  };

  // Not a coroutine itself: the configuration may be passed as a temporary.
  static runtime::awaitable<Result<std::shared_ptr<SshTunnel>>> create(SshTunnelConfig config,
                                                                       runtime::CancellationToken token);

  // Blocking: connects, checks the host key, logs in, then closes again.
  static Result<void> test_ssh_connection(const SshTunnelConfig& config);
  // Blocking: the listener thread's body. Returns when asked to stop, or with
  // the error that ended it.
  static Result<void> run_tunnel(Socket listener, SshTunnelConfig config, std::shared_ptr<Shutdown> shutdown);
  // Blocking: one relayed connection. An error only when the SSH side cannot
  // be set up; the relay itself always ends without one.
  static Result<void> handle_connection(Socket local, SshTunnelConfig config);

  SshTunnel(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<const TunnelThread> listener_thread,
            uint16_t local_port, SshTunnelConfig config)
      : shutdown_(std::move(shutdown)),
        listener_thread_(std::move(listener_thread)),
        local_port_(local_port),
        config_(std::move(config)) {}
  ~SshTunnel();
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  uint16_t local_port() const { return local_port_; }
  // The settings the tunnel was created with (secrets included: it is kept
  // in memory only, like the listener's own copy).
  const SshTunnelConfig& config() const { return config_; }
  // False once the listener has ended (an accept error, the stop at exit):
  // the port is closed.
  bool is_listening() const;

 private:
  std::shared_ptr<Shutdown> shutdown_;
  // Let go, never joined, when the tunnel goes; it ends within a turn.
  std::shared_ptr<const TunnelThread> listener_thread_;
  uint16_t local_port_;
  SshTunnelConfig config_;
};

}  // namespace veltrane::ssh_tunnel
