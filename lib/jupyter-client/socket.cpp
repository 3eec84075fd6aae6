/*
 * Opens ZeroMQ sockets to a kernel's ports and moves whole multipart messages through them. The
 * factories pick a socket type and port and pass through open() to connect(), which reopen() also
 * uses with the stored type and endpoint. Received frames go through recv_frames(), then to
 * WireMessage for checking, or are dropped for a heartbeat. Each socket shares ownership of its
 * context, and must be closed before it lets go of that context.
 */
#include "jupyter-client/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <zmq.h>

namespace jupyter_client {

namespace {
constexpr int kSendTimeoutMs = 10000;
}

// Reads the thread's last error, so it must be called before another ZeroMQ call can replace it.
veltrane::Error zmq_error() { return veltrane::Error::generic(zmq_strerror(zmq_errno())); }

Context::Context() : ctx_(zmq_ctx_new()) {}
Context::~Context() {
  // Termination blocks until every socket of the context is closed. Sockets hold a shared_ptr to
  // it, so this runs only after the last of them has let go.
  if (ctx_) zmq_ctx_term(ctx_);
}
void Context::shutdown() {
  if (ctx_ && !shut_down_.exchange(true)) zmq_ctx_shutdown(ctx_);
}

Socket::Socket(std::shared_ptr<Context> ctx, int type, std::string endpoint)
    : ctx_(std::move(ctx)), type_(type), endpoint_(std::move(endpoint)) {}

Socket::Socket(Socket&& o) noexcept
    : ctx_(std::move(o.ctx_)), sock_(std::exchange(o.sock_, nullptr)), type_(o.type_), endpoint_(std::move(o.endpoint_)) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Closing comes first: replacing ctx_ may drop the last reference to the old context, whose
    // termination would wait forever for a socket still open.
    close();
    ctx_ = std::move(o.ctx_);
    sock_ = std::exchange(o.sock_, nullptr);
    type_ = o.type_;
    endpoint_ = std::move(o.endpoint_);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  // The handle is nulled as it is closed, so a second close, as in reopen() followed by the
  // destructor, does nothing.
  if (sock_) zmq_close(std::exchange(sock_, nullptr));
}

veltrane::Result<void> Socket::connect() {
  if (!ctx_ || !ctx_->get()) return veltrane::Error::generic(zmq_strerror(EFAULT));
  sock_ = zmq_socket(ctx_->get(), type_);
  if (!sock_) return zmq_error();
  const int linger = 0;
  // Linger 0 discards unsent messages on close, so context termination does not wait for them. A
  // SUB socket receives nothing until it subscribes, and the option is valid only for subscriber
  // types, hence the type test.
  if (zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger) != 0 || zmq_connect(sock_, endpoint_.c_str()) != 0 ||
      (type_ == ZMQ_SUB && zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0) != 0) ||
      zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &kSendTimeoutMs, sizeof kSendTimeoutMs) != 0) {
    // The error is taken before close(), which could overwrite it.
    auto err = zmq_error();
    close();
    return err;
  }
  return {};
}

veltrane::Result<Socket> Socket::open(std::shared_ptr<Context> ctx, int type, std::string endpoint) {
  Socket s(std::move(ctx), type, std::move(endpoint));
  auto connected = s.connect();
  if (!connected) return connected.error();
  return s;
}

veltrane::Result<Socket> Socket::new_shell(std::shared_ptr<Context> ctx, const ConnectionConfig& c) {
  return open(std::move(ctx), ZMQ_REQ, endpoint(c, c.shell_port));
}
veltrane::Result<Socket> Socket::new_control(std::shared_ptr<Context> ctx, const ConnectionConfig& c) {
  return open(std::move(ctx), ZMQ_REQ, endpoint(c, c.control_port));
}
veltrane::Result<Socket> Socket::new_iopub(std::shared_ptr<Context> ctx, const ConnectionConfig& c) {
  return open(std::move(ctx), ZMQ_SUB, endpoint(c, c.iopub_port));
}
veltrane::Result<Socket> Socket::new_heartbeat(std::shared_ptr<Context> ctx, const ConnectionConfig& c) {
  return open(std::move(ctx), ZMQ_REQ, endpoint(c, c.hb_port));
}

// If connect() fails, sock_ stays null and later sends and receives report ENOTSOCK until a reopen
// succeeds.
veltrane::Result<void> Socket::reopen() {
  close();
  return connect();
}

veltrane::Result<void> Socket::send_wire(WireMessage message) {
  if (!sock_) return veltrane::Error::generic(zmq_strerror(ENOTSOCK));
  auto frames = std::move(message).into_packets();
  for (size_t i = 0; i < frames.size(); ++i) {
    // Every frame but the last carries ZMQ_SNDMORE: of six frames, 0 to 4 have it and frame 5
    // completes the message.
    const int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    if (zmq_send(sock_, frames[i].data(), frames[i].size(), flags) < 0) return zmq_error();
  }
  return {};
}

veltrane::Result<std::vector<std::string>> Socket::recv_frames(std::optional<std::chrono::milliseconds> timeout) {
  if (!sock_) return veltrane::Error::generic(zmq_strerror(ENOTSOCK));
  if (timeout) {
    // A negative duration becomes 0, an immediate return, because ZeroMQ reads -1 as waiting
    // without end.
    const int ms = static_cast<int>(std::clamp<long long>(timeout->count(), 0, INT_MAX));
    if (zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &ms, sizeof ms) != 0) return zmq_error();
  }
  std::vector<std::string> frames;
  std::optional<veltrane::Error> failure;
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, sock_, 0) < 0) {
      // Saved before zmq_msg_close can change the error. Frames already collected are discarded
      // with the failure.
      failure = zmq_error();
      zmq_msg_close(&msg);
      break;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    const bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    if (!more) break;
  }
  if (timeout) {
    // Restores the endless wait for later receives without a time-out. A failure here is reported
    // only if the receive itself succeeded, so the first error is kept.
    const int forever = -1;
    if (zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &forever, sizeof forever) != 0 && !failure) failure = zmq_error();
  }
  if (failure) return *failure;
  return frames;
}

veltrane::Result<WireMessage> Socket::recv_wire(Signer signer, std::optional<std::chrono::milliseconds> timeout) {
  auto frames = recv_frames(timeout);
  if (!frames) return frames.error();
  return WireMessage::from_raw_response(std::move(*frames), std::move(signer));
}

veltrane::Result<bool> Socket::readable(std::chrono::milliseconds limit) {
  if (!sock_) return veltrane::Error::generic(zmq_strerror(ENOTSOCK));
  zmq_pollitem_t item{sock_, 0, ZMQ_POLLIN, 0};
  const long ms = static_cast<long>(std::clamp<long long>(limit.count(), 0, INT_MAX));
  const int n = zmq_poll(&item, 1, ms);
  if (n < 0) return zmq_error();
  return n > 0;
}

// A REQ socket must alternate send and receive, so after a missing echo it cannot send again until
// reopen() replaces it.
veltrane::Result<void> Socket::heartbeat(std::chrono::milliseconds echo_limit) {
  if (!sock_) return veltrane::Error::generic(zmq_strerror(ENOTSOCK));
  if (zmq_send(sock_, "", 0, 0) < 0) return zmq_error();
  auto echo = recv_frames(echo_limit);
  if (!echo) return echo.error();
  return {};
}

}  // namespace jupyter_client
