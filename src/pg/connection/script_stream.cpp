#include "pg/connection/script_stream.hpp"

namespace veltrane::pg {

Result<ScriptStream> ScriptStream::open(RawConnection& conn, const std::string& script) {
  VELTRANE_CHECK(conn.send_query(script));
  // Right after the send, before the first result is read: libpq refuses it
  // later. It holds for every statement of the script.
  (void)PQsetSingleRowMode(conn.handle());
  return ScriptStream(conn);
}

ScriptStream::ScriptStream(ScriptStream&& other) noexcept
    : conn_(other.conn_), current_(std::move(other.current_)), done_(other.done_), wakeups_(std::move(other.wakeups_)) {
  other.done_ = true;
}

ScriptStream::~ScriptStream() {
  wakeups_.stop();
  // Dropped mid-script: stop it rather than read all its results.
  if (!done_) conn_->cancel_command();
}

Result<const PgResult*> ScriptStream::next() {
  current_.reset();
  // A failed connection is left to the result's own read to report.
  while (!done_ && wakeups_.batched() && PQisBusy(conn_->handle()) && wakeups_.wait_and_consume()) {
  }
  if (done_) return static_cast<const PgResult*>(nullptr);
  ResultHandle result = conn_->get_result();
  if (result && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
    wakeups_.read(1);
  } else {
    // The statement ended, before the check of a failure reads the
    // command's rest: the next statement may be slow to start, and the
    // script's end leaves the connection to other readers.
    wakeups_.stop();
  }
  VELTRANE_TRY(next, PgResult::next(std::move(result), *conn_, done_));
  if (!next) return static_cast<const PgResult*>(nullptr);
  current_ = std::move(*next);
  return &*current_;
}

}  // namespace veltrane::pg
