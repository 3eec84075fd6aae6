// DuckDbClient: names one DuckDB connection that lives inside the Python
// worker, keyed there by (conn_id, client_id). Every operation is one request
// to the worker through PYTHON_MANAGER, which is locked only to submit and
// never while a reply is awaited. Replies race the caller's token; a fired
// token sends the worker a cancel for the pending request and answers
// OperationCancelledByUser once the worker has answered it (see
// kCancelledStatementWait). A statement interrupted because its pair was
// connected again or disconnected answers ConnectionLost.
//
// When the worker answers exactly "client not found" (it was restarted and
// lost its connections) a query reconnects the pair once and repeats itself.
// A client's `threads`, when set, is its database's thread count, given
// with every connect of its pair (the reconnect included) to the worker,
// which sets it when that connect opens the database. A `side_by_side`
// client (the embedded connection, whose one client serves every tab's
// page reads) has its requests run side by side: no operation takes its
// mutex, and the worker runs each request on a free connection of its
// database, so none waits behind another's statement.
// Discarding a live client sends DisconnectClient from a detached task, so
// clients must be discarded where the run time exists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/runtime.hpp"
#include "database/cancelled_statement.hpp"
#include "database/column_info.hpp"
#include "database/select_batches.hpp"
#include "python_manager/python_manager.hpp"
#include "python_manager/python_worker_messages.hpp"

namespace veltrane::database {

using python_manager::DuckdbQueryResultData;
using python_manager::DuckdbQueryToFileResult;
using python_manager::QueryCacheTypeCastsColumnInput;
using DuckdbWorker = runtime::AsyncMutex<python_manager::PythonManager>;

// A cancelled request waits kCancelledStatementWait for its statement to give
// way (see cancelled_statement.hpp); the worker tells later requests the same
// after as long.

// The manager every DuckDB request goes through: PYTHON_MANAGER, unless
// set_duckdb_worker pointed the client at another one (tests run the worker
// program from the bundle). The pointed-to manager must outlive every client.
DuckdbWorker& duckdb_worker();
void set_duckdb_worker(DuckdbWorker* worker);

// Rows with their cells as optional text (null: absent; string: itself;
// anything else: compact JSON).
struct QueryResultJsonValueList {
  std::vector<ColumnInfo> columns;
  std::vector<DbRow> rows;
};

// Rows as JSON objects keyed by column name, cells unchanged.
struct QueryResultJsonObjects {
  std::vector<ColumnInfo> columns;
  std::vector<nlohmann::json> rows;
};

// The request functions. Each submits under the manager's lock and then
// awaits the reply (raced against `token`, except the type casts).
runtime::awaitable<Result<void>> duckdb_connect(std::string conn_id, std::optional<std::string> client_id,
                                                std::optional<std::string> jupyter_session_id,
                                                std::optional<std::string> db_path,
                                                runtime::CancellationToken token, bool in_memory,
                                                std::optional<int> threads = std::nullopt, bool side_by_side = false);
runtime::awaitable<Result<DuckdbQueryResultData>> duckdb_query_return(
    std::string conn_id, std::optional<std::string> client_id, std::optional<std::string> jupyter_session_id,
    std::string query, DbRow bind_values, runtime::CancellationToken token,
    python_manager::request::QueryReturnRows rows = {});
runtime::awaitable<Result<std::optional<DuckdbQueryToFileResult>>> duckdb_query_to_file(
    std::string conn_id, std::optional<std::string> client_id, std::optional<std::string> jupyter_session_id,
    std::string query, DbRow bind_values, std::string outfile, runtime::CancellationToken token);
// Never cancellable, never routed to a notebook kernel.
runtime::awaitable<Result<std::vector<std::string>>> duckdb_get_query_cache_type_casts(
    std::vector<QueryCacheTypeCastsColumnInput> columns);

// The reply's columns paired with their types, up to the shorter list.
std::vector<ColumnInfo> duckdb_column_infos(const std::vector<std::string>& columns,
                                            const std::vector<std::string>& column_types);
// Text cells are moved out of `data`, not copied.
QueryResultJsonValueList duckdb_value_lists(DuckdbQueryResultData&& data);
QueryResultJsonObjects duckdb_object_rows(const DuckdbQueryResultData& data);

// `text` as a double-quoted SQL identifier (inner quotes doubled).
std::string ident(const std::string& text);
// `text` as a single-quoted DuckDB string literal (inner quotes doubled; a
// backslash is plain text in DuckDB's standard strings).
std::string duckdb_literal(const std::string& text);

class DuckDbClient {
 public:
  static runtime::awaitable<Result<DuckDbClient>> connect(std::string conn_id, std::optional<std::string> client_id,
                                                          std::string db_path,
                                                          std::optional<std::string> jupyter_session_id,
                                                          runtime::CancellationToken token);
  static runtime::awaitable<Result<DuckDbClient>> connect_in_memory(
      std::string conn_id, std::optional<std::string> client_id, std::optional<std::string> jupyter_session_id,
      runtime::CancellationToken token, std::optional<int> threads = std::nullopt, bool side_by_side = false);

  DuckDbClient(std::string conn_id, std::optional<std::string> client_id, std::optional<std::string> db_path,
               std::optional<std::string> jupyter_session_id, bool in_memory,
               std::optional<int> threads = std::nullopt, bool side_by_side = false);
  // A moved-from client disconnects nothing.
  DuckDbClient(DuckDbClient&& other) noexcept;
  DuckDbClient& operator=(DuckDbClient&&) = delete;
  DuckDbClient(const DuckDbClient&) = delete;
  ~DuckDbClient();

  // With `max_text_bytes`, the rows end before the first whose cells' text
  // would take them past that many bytes; the worker stops reading there.
  // The worker's answer as it came: the rows' cells as JSON values, or
  // their JSON text (DuckdbQueryResultData::rows_text).
  runtime::awaitable<Result<DuckdbQueryResultData>> select_rows(std::string query, DbRow bind_values,
                                                                runtime::CancellationToken token,
                                                                std::optional<uint64_t> max_text_bytes = std::nullopt) const;
  runtime::awaitable<Result<QueryResultJsonValueList>> select_json_value_lists(
      std::string query, DbRow bind_values, runtime::CancellationToken token,
      std::optional<uint64_t> max_text_bytes = std::nullopt) const;
  // Past kUnkeptBytesLimit of cells' text the worker holds no more rows,
  // runs the statement to its end and answers kQueryReturnTooLarge.
  runtime::awaitable<Result<QueryResultJsonObjects>> select_json_objects(std::string query, DbRow bind_values,
                                                                         runtime::CancellationToken token) const;
  // The worker reads the rows to their end and holds none.
  runtime::awaitable<Result<void>> execute_batch(std::string script, runtime::CancellationToken token) const;
  // The worker writes every row to `outfile`; absent when it wrote nothing.
  runtime::awaitable<Result<std::optional<DuckdbQueryToFileResult>>> select_to_file(
      std::string query, DbRow bind_values, std::string outfile, runtime::CancellationToken token) const;

  const std::string conn_id;
  const std::optional<std::string> client_id;
  const std::optional<std::string> db_path;
  const std::optional<std::string> jupyter_session_id;
  const bool in_memory;
  const std::optional<int> threads;
  const bool side_by_side;

 private:
  bool live_ = true;
};

// How the connection manager keeps a DuckDB client: shared, each user
// holding its mutex for the whole operation.
using DuckdbHandle = std::shared_ptr<runtime::AsyncMutex<DuckDbClient>>;

// One operation's use of a DuckDB client: its mutex held, or, for a
// side-by-side client, nothing held.
class DuckdbUse {
 public:
  explicit DuckdbUse(runtime::AsyncMutex<DuckDbClient>::Guard guard) : guard_(std::move(guard)), client_(&**guard_) {}
  explicit DuckdbUse(const DuckDbClient& shared) : client_(&shared) {}
  const DuckDbClient& operator*() const { return *client_; }
  const DuckDbClient* operator->() const { return client_; }

 private:
  std::optional<runtime::AsyncMutex<DuckDbClient>::Guard> guard_;
  const DuckDbClient* client_;
};

// The client for one operation; with a token, none once it fired first.
runtime::awaitable<std::optional<DuckdbUse>> use_duckdb(const DuckdbHandle& handle,
                                                        const runtime::CancellationToken* token = nullptr);

// The get_duckdb_query_cache_type_casts command's body.
runtime::awaitable<Result<std::vector<std::string>>> get_duckdb_query_cache_type_casts(
    std::vector<QueryCacheTypeCastsColumnInput> columns);

}  // namespace veltrane::database
