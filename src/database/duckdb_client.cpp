/*
 * Runs DuckDB statements by sending requests to a Python worker and waiting for the replies. The
 * free duckdb_* functions wrap one worker call in a Submit closure, and most of them pass it to
 * request, which submits it, waits for the reply or the token and turns the answer into the
 * expected kind. The DuckDbClient methods put with_reconnect around those functions, so a pair the
 * worker has forgotten is connected again. A client holds only the names and settings of its pair,
 * and destroying a live one sends the disconnect. The worker is locked for each submission and
 * free while a statement runs, which is what lets a cancel get through.
 */
#include "database/duckdb_client.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "arrow_json_writer.hpp"
#include "core/debug_string.hpp"
#include "core/log/logger.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "database/client_lock.hpp"
#include "database/result_delivery.hpp"

namespace veltrane::database {

namespace {

using python_manager::PythonWorkerResponseData;
using python_manager::Reply;
using python_manager::ReplyReceiver;
using python_manager::SubmittedRequest;
using runtime::awaitable;
using runtime::CancellationToken;
namespace response = python_manager::response;

constexpr const char* kLogTarget = "veltrane::database::duckdb_client";
// Compared with the worker's whole error text in with_reconnect. If the two wordings differ by one
// character, a forgotten pair is reported as a failure and never connected again.
constexpr const char* kClientNotFound = "client not found";

// Null means PYTHON_MANAGER() is used. It is read again for each submission, so a change affects
// the next request and not one already submitted. The pointer is not owned.
std::atomic<DuckdbWorker*> worker_override{nullptr};

using Submit = std::function<awaitable<Result<SubmittedRequest>>(python_manager::PythonManager&)>;

// The manager is held for the submission only.
awaitable<Result<SubmittedRequest>> submit(Submit fn) {
  // The guard lives until this coroutine ends, which is before any reply is awaited. Held longer,
  // it would keep cancel_task from being submitted while the statement it should stop is running.
  auto manager = co_await duckdb_worker().lock();
  auto submitting = fn(*manager);
  co_return co_await std::move(submitting);
}

// Gives an error on every path; the Result type only carries it. What really arrived goes to the
// debug log, and the caller gets the generic message.
Result<PythonWorkerResponseData> unexpected(const char* expected, const Result<PythonWorkerResponseData>& decoded) {
  log::debug(kLogTarget, std::string("Expected ") + expected + " message, got " +
                             (decoded ? python_manager::debug(*decoded) : decoded.error().debug()));
  return Error::generic("Received unexpected message");
}

// The reply of `kind` (checked by `is_kind`), or the request's failure.
template <class Kind>
Result<Kind> reply_of_kind(const char* expected, std::optional<Reply> reply) {
  // An empty optional means the wait ended without a reply. A reply that holds an error is passed
  // on unchanged, because with_reconnect recognises a forgotten pair by that exact text.
  if (!reply) return Error::generic("Did not receive response from duckdb");
  if (!*reply) return reply->error();
  auto decoded = python_manager::reply_data(std::move(reply->value()));
  if (decoded) {
    // A reply that failed to decode and one that decoded to another kind both fall through to
    // unexpected below.
    if (auto* kind = std::get_if<Kind>(&decoded->value)) return std::move(*kind);
  }
  return unexpected(expected, decoded).error();
}

// The worker's reply as a task of its own keeps it: both the wait for it and
// the bounded wait after a cancel look at it.
struct PendingReply {
  // A token used as a one-time event: firing it means the reply is there, not that anything was
  // cancelled. The struct is shared because request may answer after its bounded wait while
  // keep_reply is still receiving.
  CancellationToken arrived;
  std::optional<Reply> reply;  // set before `arrived` fires
};

// Both parameters are taken by value, since the spawned task can outlive the request call that
// started it.
awaitable<void> keep_reply(ReplyReceiver receiver, std::shared_ptr<PendingReply> pending) {
  pending->reply = co_await receiver.recv();
  pending->arrived.cancel();
}

// The interrupt of a statement whose pair was connected again or
// disconnected (DuckDB's own text): the app's code for it, as a PostgreSQL
// or MySQL select whose connection went answers.
bool interrupted_by_the_pair(const std::optional<Reply>& reply) {
  // True only for a reply that came and holds an error whose text begins with this prefix. A
  // missing reply is left to reply_of_kind.
  return reply && !*reply && reply->error().display().starts_with("INTERRUPT Error:");
}

// Submit, then wait for the reply or the token, whichever comes first. A
// cancel is answered once the worker has answered the cancelled request; one
// that the statement does not give way to within kCancelledStatementWait is
// said so, since its connection then answers nothing else until it ends.
template <class Kind>
awaitable<Result<Kind>> request(const char* expected, std::optional<std::string> session, Submit submitting,
                                CancellationToken token) {
  // The token plays no part in the submission. A cancel takes effect only after it, because
  // cancel_task needs the id that the submission returns.
  auto submitted_work = submit(std::move(submitting));
  VELTRANE_CO_TRY(submitted, co_await std::move(submitted_work));
  const auto id = submitted.id;
  auto pending = std::make_shared<PendingReply>();
  runtime::spawn(keep_reply(std::move(submitted.receiver), pending));
  auto racing = runtime::race(pending->arrived.cancelled(), token);
  if (!co_await std::move(racing)) {
    Submit cancel = [session, id](python_manager::PythonManager& m) { return m.cancel_task(session, id); };
    auto cancelling = submit(std::move(cancel));
    // If the cancel itself cannot be submitted, that error is the answer, so the caller is not
    // told the statement was cancelled when no cancel was sent.
    VELTRANE_CO_CHECK(co_await std::move(cancelling));
    CancellationToken waited;
    runtime::spawn(runtime::fire_after(kCancelledStatementWait, waited));
    // Here the reply races a timer instead of the user's token. The reply's content is not looked
    // at: a statement that finished just before the cancel reached it is still answered as
    // cancelled.
    auto stopping = runtime::race(pending->arrived.cancelled(), waited);
    if (!co_await std::move(stopping)) co_return Error::generic(kCancelledStatementRuns);
    co_return Error::operation_cancelled_by_user();
  }
  // The token is checked again because it may fire just as the reply wins the race. In that case
  // the interrupt is not taken for a lost connection, and the worker's own error goes back through
  // reply_of_kind.
  if (interrupted_by_the_pair(pending->reply) && !token.is_cancelled()) co_return Error::connection_lost();
  co_return reply_of_kind<Kind>(expected, std::move(pending->reply));
}

// Connects the client's pair in the worker.
awaitable<Result<void>> open_pair(const DuckDbClient& client, CancellationToken token) {
  // Passes every stored setting, so a pair connected again gets the same path, thread count and
  // modes as the first time.
  auto connecting = duckdb_connect(client.conn_id, client.client_id, client.jupyter_session_id, client.db_path, token,
                                   client.in_memory, client.threads, client.side_by_side);
  co_return co_await std::move(connecting);
}

// One request under the reconnect rule: a worker that no longer knows the
// pair gets it connected again and the request repeated once.
template <class T>
awaitable<Result<T>> with_reconnect(const DuckDbClient& client,
                                    std::function<awaitable<Result<T>>(CancellationToken)> run,
                                    CancellationToken token) {
  // `run` may be called twice, so it must not use up what it captured. The closures passed in copy
  // the query and bind values on each call.
  auto first = run(token);
  Result<T> outcome = co_await std::move(first);
  // Success, a cancel and every error but this exact text are returned at once. For a forgotten
  // pair the sequence is run, open_pair, run; the second answer is final, even if it is "client
  // not found" again.
  if (outcome || outcome.error().display() != kClientNotFound) co_return outcome;
  auto reconnecting = open_pair(client, token);
  VELTRANE_CO_CHECK(co_await std::move(reconnecting));
  auto again = run(token);
  co_return co_await std::move(again);
}

awaitable<Result<DuckDbClient>> connect_record(DuckDbClient client, CancellationToken token) {
  auto connecting = open_pair(client, std::move(token));
  // On failure `client` is discarded here, which disconnects the pair.
  VELTRANE_CO_CHECK(co_await std::move(connecting));
  // The move hands over the duty to disconnect, so the local left behind ends without sending one.
  co_return std::move(client);
}

// Takes its strings by value because the destructor spawns it and the client is gone by the time
// it runs.
awaitable<void> disconnect(std::string conn_id, std::optional<std::string> client_id,
                           std::optional<std::string> session) {
  Submit sending = [&](python_manager::PythonManager& m) { return m.duckdb_disconnect(session, conn_id, client_id); };
  auto submitting = submit(std::move(sending));
  // The reply is not awaited and a failed submission is dropped.
  (void)co_await std::move(submitting);
}

}  // namespace

// Each call picks the worker anew, so callers should not keep the reference across a change of the
// override.
DuckdbWorker& duckdb_worker() {
  if (auto* w = worker_override.load()) return *w;
  return python_manager::PYTHON_MANAGER();
}

// Null brings back PYTHON_MANAGER(). A worker set here must outlive its use, since only its
// address is stored.
void set_duckdb_worker(DuckdbWorker* worker) { worker_override.store(worker); }

awaitable<Result<void>> duckdb_connect(std::string conn_id, std::optional<std::string> client_id,
                                       std::optional<std::string> jupyter_session_id,
                                       std::optional<std::string> db_path, CancellationToken token, bool in_memory,
                                       std::optional<int> threads, bool side_by_side) {
  // The session is used twice: in this submission and in request, which needs the same one to
  // address cancel_task.
  Submit submitting = [=](python_manager::PythonManager& m) {
    return m.duckdb_connect(jupyter_session_id, conn_id, client_id, in_memory, db_path, threads, side_by_side);
  };
  auto requesting = request<response::ConnectSuccess>("ConnectSuccess", jupyter_session_id, std::move(submitting),
                                                      std::move(token));
  VELTRANE_CO_CHECK(co_await std::move(requesting));
  co_return ok();
}

awaitable<Result<DuckdbQueryResultData>> duckdb_query_return(std::string conn_id, std::optional<std::string> client_id,
                                                             std::optional<std::string> jupyter_session_id,
                                                             std::string query, DbRow bind_values,
                                                             CancellationToken token,
                                                             python_manager::request::QueryReturnRows rows) {
  Submit submitting = [=](python_manager::PythonManager& m) {
    return m.duckdb_query_return(jupyter_session_id, conn_id, client_id, query, bind_values, rows);
  };
  auto requesting = request<response::QueryReturn>("QueryReturn", jupyter_session_id, std::move(submitting),
                                                   std::move(token));
  // The data goes back as the worker sent it. Callers that read its rows run
  // python_manager::rows_from_text first.
  VELTRANE_CO_TRY(reply, co_await std::move(requesting));
  co_return std::move(reply.data);
}

awaitable<Result<std::optional<DuckdbQueryToFileResult>>> duckdb_query_to_file(
    std::string conn_id, std::optional<std::string> client_id, std::optional<std::string> jupyter_session_id,
    std::string query, DbRow bind_values, std::string outfile, CancellationToken token) {
  log::debug(kLogTarget, "duckdb_query_to_file: " + debug_quoted(query));
  Submit submitting = [=](python_manager::PythonManager& m) {
    return m.duckdb_query_to_file(jupyter_session_id, conn_id, client_id, query, bind_values, outfile);
  };
  auto requesting = request<response::QueryToFile>("QueryToFile", jupyter_session_id, std::move(submitting),
                                                   std::move(token));
  VELTRANE_CO_TRY(reply, co_await std::move(requesting));
  // An empty optional is a successful answer here and is passed on as it is.
  co_return std::move(reply.data);
}

awaitable<Result<std::vector<std::string>>> duckdb_get_query_cache_type_casts(
    std::vector<QueryCacheTypeCastsColumnInput> columns) {
  // This request names no pair and takes no token, so it goes through neither request nor
  // with_reconnect. Capturing by reference works because this frame lives until the submission is
  // done.
  Submit submitting = [&](python_manager::PythonManager& m) { return m.duckdb_get_query_cache_type_casts(columns); };
  auto submitted_work = submit(std::move(submitting));
  VELTRANE_CO_TRY(submitted, co_await std::move(submitted_work));
  auto reply = co_await submitted.receiver.recv();
  VELTRANE_CO_TRY(casts,
                  reply_of_kind<response::GetQueryCacheTypeCasts>("GetQueryCacheTypeCasts", std::move(reply)));
  co_return std::move(casts.formatted_columns);
}

// Gives access to the client, waiting for its mutex only when statements must take turns. A
// side-by-side client is used at once through the unlocked view. Without a token the wait for the
// lock cannot be given up; with one, nullopt means the token ended the wait, so the caller must
// test the result.
awaitable<std::optional<DuckdbUse>> use_duckdb(const DuckdbHandle& handle, const CancellationToken* token) {
  const DuckDbClient& shared = handle->unlocked_view();
  if (shared.side_by_side) co_return DuckdbUse(shared);
  if (!token) co_return DuckdbUse(co_await handle->lock());
  auto locking = lock_unless_cancelled(handle, *token);
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::nullopt;
  co_return DuckdbUse(std::move(*guard));
}

std::vector<ColumnInfo> duckdb_column_infos(const std::vector<std::string>& columns,
                                            const std::vector<std::string>& column_types) {
  std::vector<ColumnInfo> out;
  // The shorter list decides: three names with two types give two columns.
  const size_t n = std::min(columns.size(), column_types.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ColumnInfo{columns[i], column_types[i], std::nullopt, false});
  return out;
}

// Turns each row into text cells, taking `data` by rvalue so that strings can be moved out. For a
// row ["a", 5], "a" is moved and 5 goes through json_value_to_string, as does a JSON null.
QueryResultJsonValueList duckdb_value_lists(DuckdbQueryResultData&& data) {
  QueryResultJsonValueList out{duckdb_column_infos(data.columns, data.column_types), {}};
  out.rows.reserve(data.rows.size());
  for (auto& row : data.rows) {
    DbRow cells;
    cells.reserve(row.size());
    for (auto& cell : row) {
      if (cell.is_string()) {
        cells.emplace_back(std::move(cell.get_ref<std::string&>()));
      } else {
        cells.push_back(json_value_to_string(cell));
      }
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}

QueryResultJsonObjects duckdb_object_rows(const DuckdbQueryResultData& data) {
  QueryResultJsonObjects out{duckdb_column_infos(data.columns, data.column_types), {}};
  out.rows.reserve(data.rows.size());
  for (const auto& row : data.rows) {
    nlohmann::json object = nlohmann::json::object();
    // Cells beyond the column names are dropped, and a short row leaves out the keys it has no
    // cell for.
    const size_t n = std::min(row.size(), data.columns.size());
    // A repeated name keeps its last cell: columns id, id with the row [1, 2] give {"id": 2},
    // while the column list still shows both.
    for (size_t i = 0; i < n; ++i) object[data.columns[i]] = row[i];
    out.rows.push_back(std::move(object));
  }
  return out;
}

// Quotes an identifier for SQL by doubling each inner double quote: a"b becomes "a""b".
std::string ident(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Quotes a string literal by doubling each single quote: it's becomes 'it''s'. Backslashes are
// copied unchanged.
std::string duckdb_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Only records names and settings; the worker hears of the pair in open_pair.
DuckDbClient::DuckDbClient(std::string conn_id, std::optional<std::string> client_id,
                           std::optional<std::string> db_path, std::optional<std::string> jupyter_session_id,
                           bool in_memory, std::optional<int> threads, bool side_by_side)
    : conn_id(std::move(conn_id)),
      client_id(std::move(client_id)),
      db_path(std::move(db_path)),
      jupyter_session_id(std::move(jupyter_session_id)),
      in_memory(in_memory),
      threads(threads),
      side_by_side(side_by_side) {}

// Copies the fields, so the source stays readable, but takes over live_. Exactly one object of a
// chain of moves is left to disconnect; without the exchange, each move on the way out of connect
// would end the new pair.
DuckDbClient::DuckDbClient(DuckDbClient&& other) noexcept
    : conn_id(other.conn_id),
      client_id(other.client_id),
      db_path(other.db_path),
      jupyter_session_id(other.jupyter_session_id),
      in_memory(other.in_memory),
      threads(other.threads),
      side_by_side(other.side_by_side),
      live_(std::exchange(other.live_, false)) {}

DuckDbClient::~DuckDbClient() {
  if (!live_) return;
  log::debug(kLogTarget,
             "Dropping DuckDbClient - disconnecting: " + debug_quoted(conn_id) + " " + debug_optional(client_id));
  // A destructor cannot await, so the disconnect runs as its own task on copies of the fields and
  // may still be under way when the object is gone.
  runtime::spawn(disconnect(conn_id, client_id, jupyter_session_id));
}

awaitable<Result<DuckDbClient>> DuckDbClient::connect(std::string conn_id, std::optional<std::string> client_id,
                                                      std::string db_path,
                                                      std::optional<std::string> jupyter_session_id,
                                                      CancellationToken token) {
  DuckDbClient client(std::move(conn_id), std::move(client_id), std::move(db_path), std::move(jupyter_session_id),
                      false);
  auto connecting = connect_record(std::move(client), std::move(token));
  co_return co_await std::move(connecting);
}

awaitable<Result<DuckDbClient>> DuckDbClient::connect_in_memory(std::string conn_id,
                                                                std::optional<std::string> client_id,
                                                                std::optional<std::string> jupyter_session_id,
                                                                CancellationToken token,
                                                                std::optional<int> threads, bool side_by_side) {
  // An in-memory database has no path, hence nullopt together with the in_memory flag.
  DuckDbClient client(std::move(conn_id), std::move(client_id), std::nullopt, std::move(jupyter_session_id), true,
                      threads, side_by_side);
  auto connecting = connect_record(std::move(client), std::move(token));
  co_return co_await std::move(connecting);
}

awaitable<Result<DuckdbQueryResultData>> DuckDbClient::select_rows(std::string query, DbRow bind_values,
                                                                  CancellationToken token,
                                                                  std::optional<uint64_t> max_text_bytes) const {
  // The closure refers to this frame's parameters and to the client, so the client must stay alive
  // until the awaited call ends.
  std::function<awaitable<Result<DuckdbQueryResultData>>(CancellationToken)> run = [&](CancellationToken t) {
    return duckdb_query_return(conn_id, client_id, jupyter_session_id, query, bind_values, std::move(t),
                               {.max_text_bytes = max_text_bytes});
  };
  auto running = with_reconnect(*this, std::move(run), std::move(token));
  co_return co_await std::move(running);
}

awaitable<Result<QueryResultJsonValueList>> DuckDbClient::select_json_value_lists(
    std::string query, DbRow bind_values, CancellationToken token, std::optional<uint64_t> max_text_bytes) const {
  auto selecting = select_rows(std::move(query), std::move(bind_values), std::move(token), max_text_bytes);
  VELTRANE_CO_TRY(data, co_await std::move(selecting));
  // Must come before duckdb_value_lists, which reads data.rows. A failure here ends the select.
  VELTRANE_CO_CHECK(python_manager::rows_from_text(data));
  co_return duckdb_value_lists(std::move(data));
}

awaitable<Result<QueryResultJsonObjects>> DuckDbClient::select_json_objects(std::string query, DbRow bind_values,
                                                                            CancellationToken token) const {
  // Does not go through select_rows, because it limits held_text_bytes where select_rows sets
  // max_text_bytes.
  std::function<awaitable<Result<DuckdbQueryResultData>>(CancellationToken)> run = [&](CancellationToken t) {
    return duckdb_query_return(conn_id, client_id, jupyter_session_id, query, bind_values, std::move(t),
                               {.held_text_bytes = kUnkeptBytesLimit});
  };
  auto running = with_reconnect(*this, std::move(run), std::move(token));
  VELTRANE_CO_TRY(data, co_await std::move(running));
  VELTRANE_CO_CHECK(python_manager::rows_from_text(data));
  co_return duckdb_object_rows(data);
}

awaitable<Result<void>> DuckDbClient::execute_batch(std::string script, CancellationToken token) const {
  // The script is sent whole and repeated only after "client not found". A script that failed
  // midway for another reason is not run again.
  std::function<awaitable<Result<DuckdbQueryResultData>>(CancellationToken)> run = [&](CancellationToken t) {
    return duckdb_query_return(conn_id, client_id, jupyter_session_id, script, DbRow{}, std::move(t),
                               {.drop_rows = true});
  };
  auto running = with_reconnect(*this, std::move(run), std::move(token));
  VELTRANE_CO_CHECK(co_await std::move(running));
  co_return ok();
}

awaitable<Result<std::optional<DuckdbQueryToFileResult>>> DuckDbClient::select_to_file(
    std::string query, DbRow bind_values, std::string outfile, CancellationToken token) const {
  log::debug(kLogTarget, "select_to_file jupyter_session_id: " + debug_optional(jupyter_session_id));
  std::function<awaitable<Result<std::optional<DuckdbQueryToFileResult>>>(CancellationToken)> run =
      [&](CancellationToken t) {
        // A repeat after a reconnect writes to the same outfile.
        return duckdb_query_to_file(conn_id, client_id, jupyter_session_id, query, bind_values, outfile,
                                    std::move(t));
      };
  auto running = with_reconnect(*this, std::move(run), std::move(token));
  co_return co_await std::move(running);
}

awaitable<Result<std::vector<std::string>>> get_duckdb_query_cache_type_casts(
    std::vector<QueryCacheTypeCastsColumnInput> columns) {
  auto casting = duckdb_get_query_cache_type_casts(std::move(columns));
  co_return co_await std::move(casting);
}

}  // namespace veltrane::database
