#include "pg/connection/pg_connection.hpp"

#include "pg/connection/stmt.hpp"

namespace veltrane::pg {

Result<PgConnection> PgConnection::establish_with_params(const ConnectParams& params) {
  VELTRANE_TRY(raw, RawConnection::establish_with_params(params));
  PgConnection conn(std::move(raw));
  // Before anything runs, so that no notice ever reaches stderr.
  PQsetNoticeProcessor(conn.raw_.handle(), noop_notice_processor, nullptr);
  for (const char* setup : {"SET TIME ZONE 'UTC'", "SET CLIENT_ENCODING TO 'UTF8'"}) {
    auto cursor = conn.with_prepared_query(setup, {});
    if (!cursor) {
      // The connection closes with `conn`.
      const auto* error = cursor.error().get_if<result::Error>();
      if (error) return Error(result::ConnectionError::couldnt_setup_configuration(*error));
      return std::move(cursor).error();
    }
  }
  return conn;
}

Result<Cursor> PgConnection::with_prepared_query(const std::string& query, database::DbRow bind_values) {
  VELTRANE_TRY(statement, Statement::prepare(raw_, query));
  VELTRANE_TRY(first, statement.execute(raw_, bind_values));
  return Cursor::make(std::move(first), raw_);
}

Result<RowStream> PgConnection::stream_prepared_query(const std::string& query, const database::DbRow& bind_values) {
  return RowStream::open(raw_, query, bind_values);
}

Result<PgResult> PgConnection::describe_query(const std::string& query) {
  // One round trip, not two: the describe decides whether a select reads as
  // COPY, so it comes before every such select.
  VELTRANE_TRY(results, raw_.prepare_and_describe(std::string(), query));
  VELTRANE_CHECK(PgResult::check(std::move(results.first), raw_.handle()));
  if (!results.second) {
    return Error(result::Error::database(result::DatabaseErrorKind::Unknown, last_error_message(raw_.handle())));
  }
  return PgResult::check(std::move(results.second), raw_.handle());
}

Result<CopyStream> PgConnection::stream_copy_out(const std::string& copy, int32_t position_shift) {
  return CopyStream::open(raw_, copy, position_shift);
}

Result<ScriptStream> PgConnection::stream_simple_query(const std::string& script) {
  return ScriptStream::open(raw_, script);
}

Result<PgResult> PgConnection::simple_query(const std::string& query) {
  VELTRANE_TRY(handle, raw_.exec(query));
  return PgResult::check(std::move(handle), raw_.handle());
}

Result<void> PgConnection::batch_execute(const std::string& query) {
  // Rows the script gives are read one at a time and dropped: a large
  // result is never held whole.
  VELTRANE_TRY(stream, stream_simple_query(query));
  for (;;) {
    VELTRANE_TRY(piece, stream.next());
    if (!piece) return ok();
  }
}

}  // namespace veltrane::pg
