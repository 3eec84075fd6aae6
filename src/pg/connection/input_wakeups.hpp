// How a long stream of rows waits for the server. A large result arrives in
// the server's 8 KiB writes, each of which would wake the reader: once a
// stretch of input has come without a pause, the socket reports data only
// when a larger amount waits (SO_RCVLOWAT), and a short timeout picks up the
// rest at the end, handing the waiting back to libpq. Small results never
// batch.
//
// Every other reader of the connection waits without a timeout and must
// never meet a raised low-water mark: `stop()` (also run when the object
// goes) lowers it again, and a stream stops before anything else reads.
#pragma once

#include <cstddef>

#include "pg/connection/raw.hpp"

namespace veltrane::pg {

class InputWakeups {
 public:
  // `stretch`: how much input (in the caller's unit: bytes, rows) comes
  // without a slow wait before the wakeups are batched.
  InputWakeups(PGconn* conn, size_t stretch) : conn_(conn), stretch_(stretch) {}
  InputWakeups(InputWakeups&& other) noexcept;
  InputWakeups& operator=(InputWakeups&&) = delete;
  InputWakeups(const InputWakeups&) = delete;
  ~InputWakeups() { stop(); }

  // `amount` more of the stream has been read.
  void read(size_t amount);
  // Whether waits are batched; when not, the caller lets libpq wait.
  bool batched() const { return batched_; }
  // Batched only: waits for more input, or a short while when it slows
  // down (which ends the batching), then consumes it. False when the
  // connection failed.
  bool wait_and_consume();
  // Back to libpq's own waiting; the stretch starts over.
  void stop();

 private:
  void set_low_water(bool batched);

  PGconn* conn_;
  size_t stretch_;
  size_t since_wait_ = 0;  // read since the stream last slowed down
  int waiting_ = 0;         // bytes the socket last showed, less those read since
  bool batched_ = false;
};

}  // namespace veltrane::pg
