// A PostgreSQL connection whose session runs in UTC with the client encoding
// UTF8 and drops the server's notices. Queries run either as the unnamed
// prepared statement with text parameters, or as one-shot text queries.
// Every call blocks; between calls the connection is idle.
#pragma once

#include <string>

#include "connection.hpp"
#include "core/result.hpp"
#include "database/select_batches.hpp"
#include "pg/connection/copy_stream.hpp"
#include "pg/connection/cursor.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"
#include "pg/connection/row_stream.hpp"
#include "pg/connection/script_stream.hpp"

namespace veltrane::pg {

class PgConnection final : public SimpleConnection {
 public:
  static Result<PgConnection> establish_with_params(const ConnectParams& params);

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  // $1, $2, ... take the bind values in order.
  Result<Cursor> with_prepared_query(const std::string& query, database::DbRow bind_values);
  // The same statement, its rows read as the server sends them.
  Result<RowStream> stream_prepared_query(const std::string& query, const database::DbRow& bind_values);
  // Prepares `query` as the unnamed statement and describes it; nothing runs.
  Result<PgResult> describe_query(const std::string& query);
  // The rows of a `COPY ... TO STDOUT`, as the server sends them.
  Result<CopyStream> stream_copy_out(const std::string& copy, int32_t position_shift);
  // A script's results, statement by statement, as the server sends them.
  Result<ScriptStream> stream_simple_query(const std::string& script);
  // Bind values are not used; several statements give the last one's result.
  Result<PgResult> simple_query(const std::string& query);
  Result<void> batch_execute(const std::string& query) override;

  RawConnection& raw() { return raw_; }

 private:
  explicit PgConnection(RawConnection raw) : raw_(std::move(raw)) {}
  RawConnection raw_;
};

}  // namespace veltrane::pg
