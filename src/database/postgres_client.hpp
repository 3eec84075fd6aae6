// Live client of one PostgreSQL connection: connect (directly or through an
// SSH tunnel's local port), select into record batches of nullable text, and
// the cancel handle for stopping a running statement from another thread.
//
// Blocking; the owner serialises use of the client (one statement at a
// time). Only the cancel handle is used from another thread while a select
// runs. Every cell is the server's text output of the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/column_info.hpp"
#include "database/select_batches.hpp"
#include "pg/connection/pg_connection.hpp"

namespace veltrane::database {

// What the client reads of a saved PostgreSQL connection's details.
struct PostgresConnectDetails {
  std::string database;
  std::string host;
  uint16_t port = 5432;
  std::string user;
  std::optional<std::string> sslmode;
  std::optional<std::string> sslkey;
  std::optional<std::string> sslcert;
  std::optional<std::string> sslrootcert;
};

// One ColumnInfo per result column: the name (or the index when libpq has
// none), the built-in type's name and the type OID.
std::vector<ColumnInfo> pg_column_infos(const pg::PgResult& result);

class PostgresClient {
 public:
  // Failures are ConnectionError values.
  static Result<PostgresClient> connect(const PostgresConnectDetails& details,
                                        const std::optional<std::string>& password,
                                        const std::optional<std::string>& sslpassword,
                                        std::optional<uint16_t> tunnel_port);

  // The prepared path binds `bind_values` to $1, $2, ... ; with
  // `no_prepared_statements` the query runs as one-shot text (bind values
  // unused, several statements allowed, the last one's rows returned).
  // Either way one plain query without bind values reads as COPY text, far
  // cheaper per row than one libpq result each (unless the server refuses
  // COPY to the client), and the rows come in batches of 1,024.
  // Each batch goes to `sink` as soon as it is built. Both paths read
  // the rows as the server sends them and hold one batch at a time; a
  // failure of the sink stops the statement on the server.
  Result<void> select(const std::string& query, const DbRow& bind_values, bool no_prepared_statements,
                      BatchSink& sink);

  // Obtain before starting a select; usable from any thread while it runs.
  Result<pg::CancelHandle> pg_get_cancel();
  // Frees the handle; with `cancel` set, first asks the server to cancel
  // the running statement. An outcome without handle succeeds with nothing.
  static Result<void> finish_query(Result<pg::CancelHandle> outcome, bool cancel);

  pg::PgConnection& connection() { return connection_; }

 private:
  // The COPY form of `query` and its describe, when it is one plain query
  // with rows and no parameters. The describe prepares the unnamed
  // statement only, which the next statement replaces: no prepared
  // statement outlives the call, on the server or on a pooler.
  Result<std::optional<std::pair<std::string, pg::PgResult>>> copy_road(const std::string& query);
  // A plain query's rows read as `copy`, its columns as `described` gives
  // them; failures worded as the one-shot path words them when asked.
  // False when the server refused the COPY itself before the statement ran
  // (a server of the protocol that does not copy to the client): nothing
  // ran, and the statement is left to its own road.
  Result<bool> stream_copy(const std::string& copy, const pg::PgResult& described, bool one_shot_errors,
                           BatchSink& sink);
  // The one-shot path: the script's last statement's rows, streamed.
  Result<void> stream_script(const std::string& script, BatchSink& sink);

  explicit PostgresClient(pg::PgConnection connection) : connection_(std::move(connection)) {}
  pg::PgConnection connection_;
  // Whether the server copies a query's rows to the client. Until that is
  // known a select in a transaction block keeps its own road: a refused
  // COPY there would abort the block.
  enum class CopyOut { Untried, Works, Refused };
  CopyOut copy_out_ = CopyOut::Untried;
};

}  // namespace veltrane::database
