// One ZeroMQ socket of a kernel connection (shell, control, IOPub or
// heartbeat), with the context it belongs to. Every socket has ZMQ_LINGER 0
// and a 10 s send time-out; a receive time-out is set only for one receive.
// A request socket whose receive failed is opened again, so the channel is
// never left waiting for a reply that will not come (a late reply goes to
// the old, closed socket and is lost).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "jupyter-client/connection_config.hpp"
#include "jupyter-client/wire.hpp"

namespace jupyter_client {

// One ZeroMQ context per client. shutdown() (once; later calls do nothing)
// makes every blocking call on its sockets return at once (ETERM); the destructor terminates it once the
// sockets are closed.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void* get() const { return ctx_; }
  void shutdown();

 private:
  void* ctx_;
  std::atomic<bool> shut_down_{false};
};

class Socket {
 public:
  static veltrane::Result<Socket> new_shell(std::shared_ptr<Context> ctx, const ConnectionConfig& config);
  static veltrane::Result<Socket> new_control(std::shared_ptr<Context> ctx, const ConnectionConfig& config);
  static veltrane::Result<Socket> new_iopub(std::shared_ptr<Context> ctx, const ConnectionConfig& config);
  static veltrane::Result<Socket> new_heartbeat(std::shared_ptr<Context> ctx, const ConnectionConfig& config);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  veltrane::Result<void> send_wire(WireMessage message);
  // One multipart message, checked and split with `signer` (a copy); none:
  // wait without end. The time-out is clamped to what ZeroMQ takes
  // (0 .. 2^31-1 ms). failed_frame_checks tells a message that failed the
  // checks from a receive that failed.
  veltrane::Result<WireMessage> recv_wire(Signer signer, std::optional<std::chrono::milliseconds> timeout);
  // Whether a message waits to be received, waiting at most `limit`.
  veltrane::Result<bool> readable(std::chrono::milliseconds limit);
  // One empty frame out, one frame back (dropped) within `echo_limit`.
  veltrane::Result<void> heartbeat(std::chrono::milliseconds echo_limit);
  // Closes the socket and opens a fresh one to the same endpoint.
  veltrane::Result<void> reopen();

 private:
  Socket(std::shared_ptr<Context> ctx, int type, std::string endpoint);
  static veltrane::Result<Socket> open(std::shared_ptr<Context> ctx, int type, std::string endpoint);
  veltrane::Result<void> connect();
  void close();
  veltrane::Result<std::vector<std::string>> recv_frames(std::optional<std::chrono::milliseconds> timeout);

  std::shared_ptr<Context> ctx_;
  void* sock_ = nullptr;
  int type_;
  std::string endpoint_;
};

// The ZeroMQ text of the current errno, as the library's error value.
veltrane::Error zmq_error();

}  // namespace jupyter_client
