// Bodies of the query commands. Each query command registers a fresh
// cancellation token under "db:" + operation id for as long as it runs,
// takes its own reference to its connection's DbClient under the manager's
// read lock, lets the lock go and hands the work (which watches the token in
// its engine's own way) to the client.
// cancel_db_operation fires a registered token without touching the
// manager's lock.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime/runtime.hpp"
#include "database/select_batches.hpp"
#include "db/db_state.hpp"
#include "db/directories.hpp"
#include "db/query_result_internal.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::db {

// The registry key of an operation.
std::string db_operation_key(const std::string& operation_id);

// Answers nothing once the result event is sent and, with `persist`, the
// result file closed.
runtime::awaitable<Result<void>> select(shell::AppHandle& app, DbState state, std::string conn_id, std::string query,
                                        database::DbRow bind_values, std::string operation_id,
                                        std::optional<std::string> client_id, bool persist, QueryResultDir dir,
                                        bool no_prepared_statements);

runtime::awaitable<Result<QueryResultInternal>> select_internal(DbState state, std::string conn_id, std::string query,
                                                                database::DbRow bind_values, std::string operation_id,
                                                                std::optional<std::string> client_id);

runtime::awaitable<Result<void>> execute_batch(DbState state, std::string conn_id, std::string query,
                                               std::string operation_id, std::optional<std::string> client_id);

// Removes and fires the operation's token; GenericError "Already cancelled."
// when none is registered.
runtime::awaitable<Result<void>> cancel_db_operation(DbState state, std::string operation_id);

// Deletes the operation's result file; a refused operation id fails and
// deletes nothing, a failed deletion is ignored.
runtime::awaitable<Result<void>> clear_result_cache(shell::AppHandle& app, std::string operation_id,
                                                    QueryResultDir dir);
// The same on the caller's thread, when there is little or nothing to
// delete (no file, or a small one): that costs less than the trip through
// the run time. None when the file is large (its removal frees its blocks,
// which may take a while): then it is left to clear_result_cache.
std::optional<Result<void>> clear_result_cache_at_once(shell::AppHandle& app, const std::string& operation_id,
                                                       QueryResultDir dir);

}  // namespace veltrane::db
