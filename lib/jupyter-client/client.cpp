#include "jupyter-client/client.hpp"

#include <pthread.h>

#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace jupyter_client {

namespace {
constexpr const char* kWireTarget = "jupyter_client::wire";
}

veltrane::Result<std::shared_ptr<Client>> Client::connect(ConnectionConfig config) {
  Signer signer(config.key);
  if (!signer.valid()) return veltrane::Error::generic("HMAC-SHA256 is not available");
  auto ctx = std::make_shared<Context>();
  if (!ctx->get()) return zmq_error();
  auto shell = Socket::new_shell(ctx, config);
  if (!shell) return shell.error();
  auto control = Socket::new_control(ctx, config);
  if (!control) return control.error();
  auto iopub = Socket::new_iopub(ctx, config);
  if (!iopub) return iopub.error();
  auto heartbeat = Socket::new_heartbeat(ctx, config);
  if (!heartbeat) return heartbeat.error();
  return std::shared_ptr<Client>(new Client(std::move(ctx), std::move(signer), std::move(*shell),
                                            std::move(*control), std::move(*iopub), std::move(*heartbeat)));
}

Client::Client(std::shared_ptr<Context> ctx, Signer signer, Socket shell, Socket control, Socket iopub,
               Socket heartbeat)
    : ctx_(std::move(ctx)),
      signer_(std::move(signer)),
      shell_(std::make_unique<veltrane::runtime::AsyncMutex<Socket>>(std::move(shell))),
      control_(std::make_unique<veltrane::runtime::AsyncMutex<Socket>>(std::move(control))),
      iopub_(std::move(iopub)),
      heartbeat_(std::move(heartbeat)) {}

Client::~Client() {
  stop();
  // Sockets close before the context is terminated (member order).
  shell_.reset();
  control_.reset();
  iopub_.reset();
  heartbeat_.reset();
}

boost::asio::awaitable<Decoded> Client::send_shell_command(Command command, std::string msg_id, Timeout timeout,
                                                          std::optional<veltrane::runtime::CancellationToken> abandon) {
  auto sent = send_command_to_socket(*shell_, std::move(command), std::move(msg_id), timeout, std::move(abandon));
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Decoded> Client::send_control_command(Command command, std::string msg_id, Timeout timeout) {
  auto sent = send_command_to_socket(*control_, std::move(command), std::move(msg_id), timeout, std::nullopt);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Decoded> Client::send_command_to_socket(veltrane::runtime::AsyncMutex<Socket>& socket,
                                                               Command command, std::string msg_id,
                                                               Timeout timeout,
                                                               std::optional<veltrane::runtime::CancellationToken> abandon) {
  auto guard = co_await socket.lock();
  if (abandon && abandon->is_cancelled()) co_return veltrane::Error::generic("request abandoned before it was sent");
  if (kernel_lost()) co_return veltrane::Error::generic(kKernelStopped);
  Socket* sock = &*guard;
  const Signer* signer = &signer_;
  // Send and receive as one blocking section; the lock is held across it.
  auto exchange = [sock, signer, &command, &msg_id, timeout]() -> Decoded {
    auto request = into_wire(std::move(command), *signer, std::move(msg_id));
    if (!request) return request.error();
    auto sent = sock->send_wire(std::move(*request));
    if (!sent) return sent.error();  // a failed send leaves a request socket ready to send
    auto reply = sock->recv_wire(*signer, timeout);
    if (!reply) {
      if (failed_frame_checks(reply.error())) {
        veltrane::log::warn(kWireTarget, "dropped a reply that failed the frame checks: " + reply.error().display());
      } else {
        // The request is still waiting for its reply: start the channel afresh.
        (void)sock->reopen();
      }
      return reply.error();
    }
    return into_response(std::move(*reply));
  };
  auto outcome = co_await veltrane::runtime::blocking(std::move(exchange));
  // A lost kernel ends the exchange with ZeroMQ's termination error: say why.
  if (!outcome && kernel_lost()) co_return veltrane::Error::generic(kKernelStopped);
  co_return outcome;
}

void Client::iopub_subscribe(IopubSender tx) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (!iopub_ || stopped_) return;
  close_iopub_ = tx.closer();
  iopub_thread_ = std::thread([socket = std::move(*iopub_), signer = signer_, tx = std::move(tx)]() mutable {
    pthread_setname_np(pthread_self(), "jupyter-iopub");
    for (;;) {
      auto message = socket.recv_wire(signer, std::nullopt);
      if (!message) {
        if (!failed_frame_checks(message.error())) break;  // the kernel connection ended (or stop())
        veltrane::log::warn(kWireTarget, "dropped an IOPub message that failed the frame checks: " +
                                             message.error().display());
        continue;
      }
      if (!tx.send(into_response(std::move(*message)))) break;
    }
  });
  iopub_.reset();
}

bool Client::rest(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, interval, [this] { return stopped_; });
}

void Client::heartbeat_every(std::chrono::milliseconds interval, std::chrono::milliseconds echo_limit,
                             HeartbeatSender tx) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (!heartbeat_ || stopped_) return;
  close_heartbeat_ = tx.closer();
  heartbeat_thread_ =
      std::thread([this, socket = std::move(*heartbeat_), interval, echo_limit, tx = std::move(tx)]() mutable {
        pthread_setname_np(pthread_self(), "jupyter-hb");
        for (;;) {
          if (!socket.heartbeat(echo_limit)) {
            lose_kernel();  // does nothing after stop(), whose shutdown ended the echo
            return;
          }
          if (!tx.send(Beat{}) || !rest(interval)) return;
        }
      });
  heartbeat_.reset();
}

void Client::lose_kernel() {
  std::function<void()> close_iopub;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stopped_ || kernel_lost_) return;
    kernel_lost_ = true;
    close_iopub = close_iopub_;
  }
  veltrane::log::warn(kWireTarget, "the kernel stopped answering its heartbeat; its requests fail from now on");
  // Blocking exchanges on shell and control, and the IOPub loop, return now.
  ctx_->shutdown();
  if (close_iopub) close_iopub();
}

bool Client::kernel_lost() const {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return kernel_lost_;
}

bool Client::stopped() const {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stopped_;
}

void Client::stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  ctx_->shutdown();  // blocking receives and sends return ETERM
  if (close_iopub_) close_iopub_();  // a loop waiting for room in its channel
  if (close_heartbeat_) close_heartbeat_();
  if (iopub_thread_.joinable()) iopub_thread_.join();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
}

}  // namespace jupyter_client
