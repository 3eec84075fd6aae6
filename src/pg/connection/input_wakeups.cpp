#include "pg/connection/input_wakeups.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <utility>

namespace veltrane::pg {

namespace {

// The socket wakes the reader per this much, and a wait for it gives up
// after `kWaitMs` to read whatever there is (the end of the rows, an error).
constexpr int kWakeBytes = 64 << 10;
constexpr int kWaitMs = 2;
// Through TLS each read of libpq takes one record, which the server fills
// with at most 8 KiB; the bytes seen waiting are counted down by that much a
// read. Reading them all at once instead grew libpq's buffer, which cost
// more in fresh memory than the looks at the socket it spared.
constexpr int kRecordBytes = 8 << 10;

}  // namespace

InputWakeups::InputWakeups(InputWakeups&& other) noexcept
    : conn_(other.conn_),
      stretch_(other.stretch_),
      since_wait_(other.since_wait_),
      waiting_(other.waiting_),
      batched_(std::exchange(other.batched_, false)) {}

void InputWakeups::read(size_t amount) {
  since_wait_ += amount;
  if (since_wait_ > stretch_) set_low_water(true);
}

bool InputWakeups::wait_and_consume() {
  // Bytes already waiting (or held decrypted by TLS, which the socket does
  // not show) are read at once; else wait for a larger amount. A wait that
  // times out means the rows slow down or end: libpq's own wait takes over
  // until the next stretch. The socket is looked at again only once the
  // bytes it last showed may have been read.
  if (waiting_ < kRecordBytes) {
    const int fd = PQsocket(conn_);
    int queued = 0;
    const bool known = ioctl(fd, FIONREAD, &queued) == 0;
    waiting_ = known ? queued : 0;
    if (known && queued == 0) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, kWaitMs) == 0) stop();
    }
  }
  // A read past what has come finds nothing and returns at once: the
  // socket never blocks libpq.
  waiting_ = waiting_ > kRecordBytes ? waiting_ - kRecordBytes : 0;
  return PQconsumeInput(conn_) == 1;
}

void InputWakeups::stop() {
  set_low_water(false);
  since_wait_ = 0;
  waiting_ = 0;
}

void InputWakeups::set_low_water(bool batched) {
  if (batched == batched_) return;
  batched_ = batched;
  const int bytes = batched ? kWakeBytes : 1;
  (void)setsockopt(PQsocket(conn_), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace veltrane::pg
