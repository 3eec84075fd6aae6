#include "pg/connection/copy_stream.hpp"

#include <utility>

#include "pg/connection/pg_result.hpp"

namespace veltrane::pg {

Result<CopyStream> CopyStream::open(RawConnection& conn, const std::string& copy, int32_t position_shift) {
  VELTRANE_CHECK(conn.send_query(copy));
  CopyStream stream(conn, position_shift);
  ResultHandle first = conn.get_result();
  if (first && PQresultStatus(first.get()) == PGRES_COPY_OUT) return stream;
  // A failure before the first row: its check reads the command's rest. A
  // COPY that gives anything else is refused the same way.
  stream.done_ = true;
  VELTRANE_CHECK(PgResult::check(std::move(first), conn.handle(), position_shift));
  while (auto rest = conn.get_result()) VELTRANE_CHECK(PgResult::check(std::move(rest), conn.handle()));
  return Error(result::Error::database(result::DatabaseErrorKind::Unknown, "COPY gave no rows"));
}

CopyStream::CopyStream(CopyStream&& other) noexcept
    : conn_(other.conn_),
      position_shift_(other.position_shift_),
      line_(std::exchange(other.line_, nullptr)),
      done_(std::exchange(other.done_, true)),
      wakeups_(std::move(other.wakeups_)) {}

CopyStream::~CopyStream() {
  release_line();
  wakeups_.stop();
  if (done_) return;
  // Dropped mid-stream: stop the COPY, then read what the server still sends
  // up to its error.
  conn_->cancel_command();
}

void CopyStream::release_line() {
  if (line_) PQfreemem(line_);
  line_ = nullptr;
}

std::shared_ptr<const char> CopyStream::take_line() {
  return std::shared_ptr<const char>(std::exchange(line_, nullptr), [](const char* line) {
    if (line) PQfreemem(const_cast<char*>(line));
  });
}

int CopyStream::read_line() {
  int length = 0;
  // 0: no whole row has arrived yet.
  while ((length = PQgetCopyData(conn_->handle(), &line_, 1)) == 0) {
    if (!wakeups_.batched()) return PQgetCopyData(conn_->handle(), &line_, 0);  // libpq's own wait
    if (!wakeups_.wait_and_consume()) return -2;
  }
  return length;
}

Result<void> CopyStream::finish_command() {
  done_ = true;
  wakeups_.stop();
  // The COPY's own result, then nothing: a failure among them fails the call.
  VELTRANE_CHECK(PgResult::check(conn_->get_result(), conn_->handle(), position_shift_));
  while (auto rest = conn_->get_result()) VELTRANE_CHECK(PgResult::check(std::move(rest), conn_->handle()));
  return ok();
}

Result<std::optional<std::string_view>> CopyStream::next() {
  release_line();
  if (done_) return std::optional<std::string_view>();
  const int length = read_line();
  if (length > 0) {
    wakeups_.read(static_cast<size_t>(length));
    std::string_view line(line_, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::optional<std::string_view>(line);
  }
  // -1: the rows have ended, by the COPY's end or its failure, which the
  // command's result tells; -2: the connection failed.
  if (length != -1) {
    done_ = true;
    wakeups_.stop();
    const auto kind = PQstatus(conn_->handle()) == CONNECTION_BAD ? result::DatabaseErrorKind::ClosedConnection
                                                                 : result::DatabaseErrorKind::Unknown;
    auto error = result::Error::database(kind, last_error_message(conn_->handle()));
    drain_to_idle(conn_->handle());
    return Error(std::move(error));
  }
  VELTRANE_CHECK(finish_command());
  return std::optional<std::string_view>();
}

}  // namespace veltrane::pg
