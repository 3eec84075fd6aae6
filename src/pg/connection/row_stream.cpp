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
  const bool complete = PQresultStatus(first.get()) != PGRES_SINGLE_TUPLE;
  RowStream stream(conn, std::move(first));
  if (complete) VELTRANE_CHECK(stream.finish_command());
  return stream;
}

RowStream::RowStream(RawConnection& conn, PgResult first)
    : conn_(&conn), header_(std::make_shared<const PgResult>(std::move(first))), piece_(header_) {}

RowStream::RowStream(RowStream&& other) noexcept
    : conn_(other.conn_),
      header_(std::move(other.header_)),
      piece_(std::move(other.piece_)),
      next_row_(other.next_row_),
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

Result<std::optional<PgRow>> RowStream::next() {
  for (;;) {
    if (piece_ && next_row_ < piece_->num_rows()) return std::optional<PgRow>(PgRow(piece_, next_row_++));
    piece_.reset();
    next_row_ = 0;
    VELTRANE_TRY(next, PgResult::next(*conn_, done_));
    if (!next) return std::optional<PgRow>();
    // Any result but a single row is the last (single-row mode ends with an
    // empty one).
    const bool last = PQresultStatus(next->get()) != PGRES_SINGLE_TUPLE;
    piece_ = std::make_shared<const PgResult>(std::move(*next));
    if (last) VELTRANE_CHECK(finish_command());
  }
}

}  // namespace veltrane::pg
