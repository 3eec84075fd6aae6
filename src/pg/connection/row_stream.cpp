#include "pg/connection/row_stream.hpp"

#include "pg/connection/stmt.hpp"

namespace veltrane::pg {

Result<RowStream> RowStream::open(RawConnection& conn, const std::string& query,
                                  const database::DbRow& bind_values) {
  VELTRANE_TRY(statement, Statement::prepare(conn, query));
  VELTRANE_CHECK(statement.send(conn, bind_values));
  // Right after the send, before the first result is read: libpq refuses
  // it later. Without it the rows simply come as one result.
  (void)PQsetSingleRowMode(conn.handle());
  VELTRANE_TRY(first, PgResult::check(conn.get_result(), conn.handle()));
  RowStream stream(conn, std::move(first));
  if (PQresultStatus(stream.header_->get()) != PGRES_SINGLE_TUPLE) VELTRANE_CHECK(stream.finish_command());
  return stream;
}

RowStream::RowStream(RawConnection& conn, PgResult first)
    : conn_(&conn), header_(std::move(first)), first_pending_(header_->num_rows() > 0) {}

RowStream::RowStream(RowStream&& other) noexcept
    : conn_(other.conn_),
      header_(std::move(other.header_)),
      current_(std::move(other.current_)),
      first_pending_(other.first_pending_),
      done_(other.done_) {
  other.done_ = true;
}

RowStream::~RowStream() {
  // Dropped mid-stream: stop the statement rather than read all its rows.
  if (!done_) conn_->cancel_command();
}

Result<void> RowStream::finish_command() {
  done_ = true;
  // A further result of the command is checked (its error fails the call)
  // and released unread, up to the command's end.
  while (auto next = conn_->get_result()) VELTRANE_CHECK(PgResult::check(std::move(next), conn_->handle()));
  return ok();
}

Result<const PgResult*> RowStream::next() {
  if (first_pending_) {
    first_pending_ = false;
    return &*header_;
  }
  current_.reset();
  VELTRANE_TRY(next, PgResult::next(*conn_, done_));
  if (!next) return static_cast<const PgResult*>(nullptr);
  if (PQresultStatus(next->get()) != PGRES_SINGLE_TUPLE) {
    // The end of the rows (single-row mode ends with an empty result).
    const bool has_rows = next->num_rows() > 0;
    current_.emplace(std::move(*next));
    VELTRANE_CHECK(finish_command());
    if (has_rows) return &*current_;
    current_.reset();
    return static_cast<const PgResult*>(nullptr);
  }
  current_.emplace(std::move(*next));
  return &*current_;
}

}  // namespace veltrane::pg
