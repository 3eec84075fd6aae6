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
    : conn_(other.conn_), current_(std::move(other.current_)), done_(other.done_) {
  other.done_ = true;
}

ScriptStream::~ScriptStream() {
  // Dropped mid-script: stop it rather than read all its results.
  if (!done_) conn_->cancel_command();
}

Result<const PgResult*> ScriptStream::next() {
  current_.reset();
  VELTRANE_TRY(next, PgResult::next(*conn_, done_));
  if (!next) return static_cast<const PgResult*>(nullptr);
  current_ = std::move(*next);
  return &*current_;
}

}  // namespace veltrane::pg
