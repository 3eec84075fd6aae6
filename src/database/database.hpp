// DbClient: the live client of one open connection, one variant per engine,
// each holding shared handles to the engine client's async mutex so that a
// handle can travel to a blocking thread while the DbClient stays in the
// connection manager. Runs SQL on any engine with cancellation: every
// operation takes a clone of its command's token and stops the statement in
// the engine's own way (PostgreSQL cancel request, MySQL "KILL QUERY" from the
// backup connection, SQLite interrupt, a cancel message to the chDB worker)
// before answering OperationCancelledByUser.
//
// Guarantees of the blocking engines (PostgreSQL, MySQL, SQLite):
// - a token that fired before the operation began: the statement never runs;
// - a statement still waiting for its client (another one runs): it is
//   dropped unrun, and the engine stop never reaches the other statement;
// - a running statement: the engine stop is issued and the answer comes once
//   the statement has returned.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "arrow/record_batch.hpp"
#include "chdb_lib/engine_api.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "database/chdb_client.hpp"
#include "database/chdb_json_rows.hpp"
#include "database/column_info.hpp"
#include "database/duckdb_client.hpp"
#include "database/mysql_client.hpp"
#include "database/postgres_client.hpp"
#include "database/select_batches.hpp"
#include "database/sqlite_client.hpp"
#include "db/directories.hpp"
#include "db/query_result_internal.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::database {

using PostgresHandle = std::shared_ptr<runtime::AsyncMutex<PostgresClient>>;
using SqliteHandle = std::shared_ptr<runtime::AsyncMutex<SqliteClient>>;

class DbClient {
 public:
  struct Postgresql {
    PostgresHandle client;
  };
  // `backup` is a second connection to the same server; it only kills
  // statements running on `main`.
  struct Mysql {
    MysqlHandle main;
    MysqlHandle backup;
  };
  struct Duckdb {
    DuckdbHandle client;
  };
  struct Sqlite {
    SqliteHandle client;
  };
  struct Chdb {
    ChdbHandle client;
    // Asked without the client's mutex (connect's check of a live worker).
    std::shared_ptr<const ChdbWorkerStatus> worker;
    static Chdb of(ChdbClient client) {
      auto worker = client.worker_status();
      return Chdb{std::make_shared<runtime::AsyncMutex<ChdbClient>>(std::move(client)), std::move(worker)};
    }
  };
  // In the order of the connection kinds.
  using Variant = std::variant<Postgresql, Mysql, Duckdb, Sqlite, Chdb>;

  DbClient(Variant v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  DbClient(SqliteHandle client) : value(Sqlite{std::move(client)}) {}  // NOLINT

  // Rows as record batches of nullable text and the driver's column list.
  // DuckDB rows never come as batches: refused.
  runtime::awaitable<Result<SelectBatches>> select_as_record_batches(std::string query, DbRow bind_values,
                                                                      bool no_prepared_statements,
                                                                      runtime::CancellationToken token) const;
  // The same rows handed to `sink` as the driver builds them (chDB: as its
  // worker's reply arrives). The sink is shared because a driver that cannot be
  // stopped may still be feeding it after a cancel has been answered.
  runtime::awaitable<Result<void>> select_into_sink(std::string query, DbRow bind_values, bool no_prepared_statements,
                                                    std::shared_ptr<BatchSink> sink,
                                                    runtime::CancellationToken token) const;
  // Every row keyed by column name (the select_internal work), up to
  // UnkeptBound (result_delivery.hpp): past it the rest is read and dropped
  // and the answer says the statement ran but its rows are too large.
  runtime::awaitable<Result<db::QueryResultInternal>> select_as_objects(std::string query, DbRow bind_values,
                                                                        runtime::CancellationToken token) const;
  // The select command's work: the rows go to the front end as the result
  // event named by the operation id and, with `persist`, into the
  // operation's result file as they arrive (result_stream.hpp; DuckDB:
  // duckdb_select.hpp). A failed or cancelled select sends nothing and
  // leaves no file.
  // A kept DuckDB result is read back from its file through `read_back`
  // (the embedded connection); without one, through the select's own client.
  runtime::awaitable<Result<void>> select_as_lists(shell::AppHandle& app, std::string query, DbRow bind_values,
                                                   std::string operation_id, runtime::CancellationToken token,
                                                   bool persist, db::QueryResultDir dir, bool no_prepared_statements,
                                                   DuckdbHandle read_back = nullptr) const;
  // A script of one or more statements, for its effect: the rows it gives
  // are dropped as they come, never held whole. SQLite stops at the first
  // failing statement.
  runtime::awaitable<Result<void>> execute_batch(std::string script, runtime::CancellationToken token) const;

  Variant value;
};

// The batches' rows keyed by column name; the column list is copied.
Result<db::QueryResultInternal> return_as_json_object_rows(std::span<const arrow::RecordBatchPtr> batches,
                                                           const std::vector<ColumnInfo>& columns);

}  // namespace veltrane::database
