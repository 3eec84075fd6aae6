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
  if (done_) return;
  // Dropped mid-script: stop it rather than read all its results.
  if (CancelHandle cancel{PQgetCancel(conn_->handle())}) {
    char error[256] = {0};
    (void)PQcancel(cancel.get(), error, sizeof error);
  }
  while (ResultHandle rest{PQgetResult(conn_->handle())}) {
  }
}

Result<const PgResult*> ScriptStream::next() {
  current_.reset();
  if (done_) return static_cast<const PgResult*>(nullptr);
  auto handle = conn_->get_result();
  if (!handle) {
    done_ = true;
    return static_cast<const PgResult*>(nullptr);
  }
  auto checked = PgResult::check(std::move(handle), conn_->handle());
  if (!checked) {
    done_ = true;  // checking a failed result reads the script's rest
    return std::move(checked).error();
  }
  current_.emplace(std::move(*checked));
  return &*current_;
}

}  // namespace veltrane::pg
