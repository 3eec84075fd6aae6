// The connection to one running kernel: shell and control request sockets,
// each behind its own asynchronous lock (requests on one channel go one at a
// time, shell and control never wait for each other), and the IOPub and
// heartbeat loops on one thread each. stop() (also run by the destructor)
// ends both loops and joins their threads; requests still on their way then
// fail. The kernel process itself is never touched here, but a kernel that
// misses several heartbeat echoes in a row (a dead one misses them all) is
// taken as lost: every request still waiting for it, and every later one,
// fails with kKernelStopped, until it echoes again and is used again. One
// slow echo (a loaded machine, a kernel busy in native code) loses nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/bounded_channel.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "jupyter-client/commands.hpp"
#include "jupyter-client/connection_config.hpp"
#include "jupyter-client/responses.hpp"
#include "jupyter-client/signatures.hpp"
#include "jupyter-client/socket.hpp"

namespace jupyter_client {

struct Beat {};
using IopubSender = veltrane::runtime::BoundedSender<Decoded>;
using HeartbeatSender = veltrane::runtime::BoundedSender<Beat>;
using Timeout = std::optional<std::chrono::milliseconds>;

inline constexpr const char* kKernelStopped = "The kernel stopped unexpectedly.";

// Heartbeat echoes missed in a row: the kernel is lost from the
// `misses_for_loss`-th miss on, and back at its next echo.
class EchoCount {
 public:
  enum class Change { None, Lost, Back };
  explicit EchoCount(int misses_for_loss) : misses_for_loss_(misses_for_loss) {}
  Change echo();
  Change miss();
  bool lost() const { return lost_; }

 private:
  int misses_for_loss_;
  int missed_ = 0;
  bool lost_ = false;
};

struct HeartbeatTiming {
  std::chrono::milliseconds interval;    // rest after an answered echo
  std::chrono::milliseconds echo_limit;  // how long one echo may take
  int misses_for_loss;                   // echoes missed in a row that lose the kernel
};

class Client {
 public:
  // Connects the four sockets (shell, control, IOPub, heartbeat). ZeroMQ
  // connects in the background: a port without a kernel is noticed only when
  // a request gets no reply.
  static veltrane::Result<std::shared_ptr<Client>> connect(ConnectionConfig config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request waits for its channel, then sends and receives as one blocking
  // section. `abandon`, fired while it still waits for the channel, keeps it
  // from being sent; once sent, the exchange runs to its end.
  boost::asio::awaitable<Decoded> send_shell_command(Command command, std::string msg_id, Timeout timeout,
                                                     std::optional<veltrane::runtime::CancellationToken> abandon = {});
  boost::asio::awaitable<Decoded> send_control_command(Command command, std::string msg_id, Timeout timeout);

  // Starts the IOPub loop: every message decoded and sent on `tx` (waiting
  // while it is full). Messages that fail the frame checks are dropped and
  // logged without their content. Ends on a receive error, when the
  // receiving side is gone, or at stop(). Once per client.
  void iopub_subscribe(IopubSender tx);
  // Starts the heartbeat loop: one beat per answered echo, then the
  // interval of rest; a missed echo is asked for again at once. Requests
  // fail while the kernel is lost (EchoCount). Once per client.
  void heartbeat_every(HeartbeatTiming timing, HeartbeatSender tx);

  // Ends the loops and joins their threads; the sockets stop working.
  void stop();
  bool stopped() const;
  bool kernel_lost() const;

 private:
  Client(std::shared_ptr<Context> ctx, Signer signer, Socket shell, Socket control, Socket iopub, Socket heartbeat);
  boost::asio::awaitable<Decoded> send_command_to_socket(veltrane::runtime::AsyncMutex<Socket>& socket,
                                                         Command command, std::string msg_id, Timeout timeout,
                                                         std::optional<veltrane::runtime::CancellationToken> abandon);
  bool rest(std::chrono::milliseconds interval);
  void count_echo(EchoCount& count, bool answered);

  std::shared_ptr<Context> ctx_;
  Signer signer_;
  std::unique_ptr<veltrane::runtime::AsyncMutex<Socket>> shell_;
  std::unique_ptr<veltrane::runtime::AsyncMutex<Socket>> control_;
  std::optional<Socket> iopub_;
  std::optional<Socket> heartbeat_;

  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  bool kernel_lost_ = false;
  std::function<void()> close_iopub_;
  std::function<void()> close_heartbeat_;
  std::thread iopub_thread_;
  std::thread heartbeat_thread_;
};

}  // namespace jupyter_client
