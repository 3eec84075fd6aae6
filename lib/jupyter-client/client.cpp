/*
 * Talks to a kernel over four sockets that share one context. Shell and control commands each take
 * their socket's lock and run send and receive as one blocking section, while IOPub and heartbeat
 * each get a thread that owns its socket and feeds a channel. The heartbeat thread counts missed
 * echoes and sets `kernel_lost_`, which ends waiting commands and refuses new ones until an echo
 * comes back. `stop_mutex_` guards that flag and `stopped_`. `stop()` wakes whatever blocks on the
 * sockets or channels, then joins both threads.
 */
#include "jupyter-client/client.hpp"

#include <pthread.h>
#include <zmq.h>

#include <algorithm>
#include <functional>

#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace jupyter_client {

namespace {
constexpr const char* kWireTarget = "jupyter_client::wire";
// A reply is waited for in slices of this, so that a kernel found lost
// meanwhile ends the wait.
constexpr std::chrono::milliseconds kLostCheck{200};

// Waits for `sock` to have a message, at most `timeout` (none: without
// end); gives up as soon as `lost()` holds. The try-again error on time-out.
veltrane::Result<void> await_reply(Socket& sock, Timeout timeout, const std::function<bool()>& lost) {
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto slice = kLostCheck;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A time-out of 500 ms is waited for in slices of about 200, 200 and 100 ms. A deadline
      // passed since the last check would give a negative slice, so it is raised to zero.
      slice = std::max(std::chrono::milliseconds(0), std::min(slice, left));
    }
    auto ready = sock.readable(slice);
    if (!ready) return ready.error();
    // Looked at before `lost()`, so a reply that has already arrived is still taken from a kernel
    // counted as lost.
    if (*ready) return {};
    if (lost()) return veltrane::Error::generic(kKernelStopped);
    if (timeout && std::chrono::steady_clock::now() >= deadline) return veltrane::Error::generic(zmq_strerror(EAGAIN));
  }
}
}  // namespace

EchoCount::Change EchoCount::echo() {
  missed_ = 0;
  if (!lost_) return Change::None;
  lost_ = false;
  return Change::Back;
}

EchoCount::Change EchoCount::miss() {
  // The count stops at the limit, and only the step into loss is reported. With a limit of 3,
  // misses one and two give None, the third Lost, a fourth None, and the next echo Back.
  if (missed_ < misses_for_loss_) ++missed_;
  if (lost_ || missed_ < misses_for_loss_) return Change::None;
  lost_ = true;
  return Change::Lost;
}

veltrane::Result<std::shared_ptr<Client>> Client::connect(ConnectionConfig config) {
  Signer signer(config.key);
  // An unusable signer is refused before any socket is made.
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
  // The threads must be joined first: the heartbeat thread uses this object's members until it
  // ends.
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

// Control has a lock of its own, so a shell command waiting long for its reply does not hold up a
// control command.
boost::asio::awaitable<Decoded> Client::send_control_command(Command command, std::string msg_id, Timeout timeout) {
  auto sent = send_command_to_socket(*control_, std::move(command), std::move(msg_id), timeout, std::nullopt);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Decoded> Client::send_command_to_socket(veltrane::runtime::AsyncMutex<Socket>& socket,
                                                               Command command, std::string msg_id,
                                                               Timeout timeout,
                                                               std::optional<veltrane::runtime::CancellationToken> abandon) {
  // One request and its reply at a time use the socket. The wait for the lock can be long and is
  // not counted in `timeout`, so the token and the kernel's state are looked at only once the lock
  // is held.
  auto guard = co_await socket.lock();
  if (abandon && abandon->is_cancelled()) co_return veltrane::Error::generic("request abandoned before it was sent");
  if (kernel_lost()) co_return veltrane::Error::generic(kKernelStopped);
  Socket* sock = &*guard;
  const Signer* signer = &signer_;
  std::function<bool()> lost = [this] { return kernel_lost(); };
  // Send and receive as one blocking section; the lock is held across it.
  auto exchange = [sock, signer, &command, &msg_id, timeout, &lost]() -> Decoded {
    // Moves the command and its id out, so `exchange` can run only once.
    auto request = into_wire(std::move(command), *signer, std::move(msg_id));
    if (!request) return request.error();
    auto sent = sock->send_wire(std::move(*request));
    if (!sent) return sent.error();  // a failed send leaves a request socket ready to send
    auto waited = await_reply(*sock, timeout, lost);
    // A message is known to be there, so the receive needs no time-out of its own.
    auto reply = waited ? sock->recv_wire(*signer, std::nullopt) : veltrane::Result<WireMessage>(waited.error());
    if (!reply) {
      // A reply that fails the checks has still been received, which leaves the request socket
      // ready for the next send; it needs no reopening.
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
  // `exchange` refers to this coroutine's parameters and locals; they and the lock stay alive
  // while it is suspended here.
  co_return co_await veltrane::runtime::blocking(std::move(exchange));
}

void Client::iopub_subscribe(IopubSender tx) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  // The socket is moved into the thread and `iopub_` emptied below, so a second subscription does
  // nothing, nor does one after `stop()`.
  if (!iopub_ || stopped_) return;
  // Taken before `tx` moves into the thread, so that `stop()` can end a send that waits for room.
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
  // True after a full interval, false once stopped. The predicate is tested before waiting, so a
  // stop that came earlier is not slept through.
  return !stop_cv_.wait_for(lock, interval, [this] { return stopped_; });
}

void Client::heartbeat_every(HeartbeatTiming timing, HeartbeatSender tx) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (!heartbeat_ || stopped_) return;
  close_heartbeat_ = tx.closer();
  heartbeat_thread_ = std::thread([this, socket = std::move(*heartbeat_), timing, tx = std::move(tx)]() mutable {
    pthread_setname_np(pthread_self(), "jupyter-hb");
    EchoCount count(timing.misses_for_loss);
    for (;;) {
      const bool answered = static_cast<bool>(socket.heartbeat(timing.echo_limit));
      // Stopping makes the heartbeat call fail too; leaving before the count keeps that from being
      // taken for a missed echo.
      if (stopped()) return;
      count_echo(count, answered);
      if (!answered) {
        // The request socket still waits for the missed echo.
        if (!socket.reopen()) return;
        // A miss goes straight to the next request, without the rest, so a loss is found sooner.
        continue;
      }
      if (!tx.send(Beat{}) || !rest(timing.interval)) return;
    }
  });
  heartbeat_.reset();
}

void Client::count_echo(EchoCount& count, bool answered) {
  const auto change = answered ? count.echo() : count.miss();
  if (change == EchoCount::Change::None) return;
  {
    // Only the flag is shared with other threads and needs the lock; `count` belongs to the
    // heartbeat thread. The lock is released before logging.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    kernel_lost_ = change == EchoCount::Change::Lost;
  }
  if (change == EchoCount::Change::Lost) {
    veltrane::log::warn(kWireTarget, "the kernel missed its heartbeat echoes; its requests fail until it answers again");
  } else {
    veltrane::log::info(kWireTarget, "the kernel answers its heartbeat again");
  }
}

bool Client::kernel_lost() const {
  // Locks `stop_mutex_`, which is not recursive, so this and `stopped()` must not be called with
  // it held; `rest` reads `stopped_` directly for that reason.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return kernel_lost_;
}

bool Client::stopped() const {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stopped_;
}

void Client::stop() {
  {
    // Held only to set the flag: the heartbeat thread takes this mutex too, so joining it under
    // the lock would deadlock. Once `stopped_` is set no new thread is started, so the closers and
    // threads below no longer change.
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
