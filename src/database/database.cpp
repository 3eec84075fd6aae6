#include "database/database.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <string_view>

#include "arrow/string_builder.hpp"
#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/exception_text.hpp"
#include "core/runtime/race.hpp"
#include "database/chdb_select_output.hpp"
#include "database/serialize_error.hpp"
#include "database/client_lock.hpp"
#include "database/duckdb_select.hpp"
#include "database/result_delivery.hpp"
#include "database/result_stream.hpp"

namespace veltrane::database {

namespace {

using runtime::awaitable;
using runtime::CancellationToken;

// One statement on a client whose library blocks, with the means to stop it.
// The blocking task and the operation's task meet under `m`: the task moves
// Waiting -> Running -> Done, the cancel path marks `cancelled` and stops the
// engine only while Running, so the stop reaches no other statement.
enum class Phase { Waiting, Running, Done };

template <class T, class Client>
struct BlockingStatement {
  std::shared_ptr<runtime::AsyncMutex<Client>> client;
  std::function<Result<T>(Client&)> run;
  // Under the client's mutex just before the statement: take the stop means.
  std::function<void(Client&)> arm;
  // While the statement runs: true when a stop was issued, false when none
  // could be, or the failure to issue it.
  std::function<Result<bool>()> stop;
  // After the statement: give back what `arm` took.
  std::function<void()> disarm;

  CancellationToken finished;  // fired when the blocking task has ended
  std::mutex m;
  Phase phase = Phase::Waiting;
  bool cancelled = false;
  std::optional<Result<T>> outcome;
};

// Body of the blocking task; `finished` fires on every path.
template <class T, class Client>
void run_statement(const std::shared_ptr<BlockingStatement<T, Client>>& st) {
  std::optional<Result<T>> outcome;
  try {
    auto guard = st->client->blocking_lock();
    {
      std::lock_guard<std::mutex> lock(st->m);
      if (st->cancelled) {
        guard.unlock();
        st->finished.cancel();
        return;
      }
      if (st->arm) st->arm(*guard);
      st->phase = Phase::Running;
    }
    try {
      outcome.emplace(st->run(*guard));
    } catch (...) {
      outcome.emplace(Error::generic("Task failed: " + runtime::exception_text(std::current_exception())));
    }
    {
      std::lock_guard<std::mutex> lock(st->m);
      st->phase = Phase::Done;
      if (st->disarm) st->disarm();
      st->outcome = std::move(outcome);
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(st->m);
    st->phase = Phase::Done;
    st->outcome.emplace(Error::generic("Task failed: " + runtime::exception_text(std::current_exception())));
  }
  st->finished.cancel();
}

template <class T, class Client>
Result<T> take_outcome(BlockingStatement<T, Client>& st) {
  std::lock_guard<std::mutex> lock(st.m);
  if (!st.outcome) return Error::generic("Task failed: no outcome");
  return std::move(*st.outcome);
}

struct StopOutcome {
  Phase phase;
  Result<bool> issued;
};

template <class T, class Client>
awaitable<Result<T>> run_blocking(std::shared_ptr<BlockingStatement<T, Client>> st, CancellationToken token) {
  if (token.is_cancelled()) co_return Error::operation_cancelled_by_user();

  std::function<void()> job = [st] { run_statement(st); };
  runtime::run_blocking_detached(std::move(job));

  auto finishing = st->finished.cancelled();
  auto racing = runtime::race(std::move(finishing), token);
  const bool finished_first = co_await std::move(racing);
  if (finished_first) co_return take_outcome(*st);

  // The token fired first.
  auto mark = [st]() -> StopOutcome {
    std::lock_guard<std::mutex> lock(st->m);
    st->cancelled = true;
    if (st->phase != Phase::Running) return StopOutcome{st->phase, false};
    return StopOutcome{Phase::Running, st->stop ? st->stop() : Result<bool>(false)};
  };
  auto marking = runtime::blocking(std::move(mark));
  StopOutcome stop = co_await std::move(marking);

  switch (stop.phase) {
    case Phase::Waiting:
      // The task will find `cancelled` once it holds the client and skip.
      co_return Error::operation_cancelled_by_user();
    case Phase::Done: {
      // The statement had already returned: its outcome stands.
      auto ending = st->finished.cancelled();
      co_await std::move(ending);
      co_return take_outcome(*st);
    }
    case Phase::Running:
      break;
  }
  if (!stop.issued) co_return stop.issued.error();
  if (*stop.issued) {
    // Answer once the engine has given the statement up.
    auto ending = st->finished.cancelled();
    co_await std::move(ending);
  }
  co_return Error::operation_cancelled_by_user();
}

// A statement that failed on a closed connection, by the driver's kind: its
// texts differ ("server closed the connection unexpectedly", over TLS "SSL
// SYSCALL error: EOF detected", MySQL's "Server has gone away"), the page
// needs to know it was lost.
bool failed_on_closed_connection(const Error& e) {
  const auto* db = e.get_if<result::Error>();
  const auto* failure = db ? db->get_if<result::variants::DatabaseError>() : nullptr;
  return failure && failure->kind == result::DatabaseErrorKind::ClosedConnection;
}

// `run`, answering "connection lost" when it failed on a closed connection.
template <class T, class Client>
std::function<Result<T>(Client&)> telling_lost_connections(std::function<Result<T>(Client&)> run) {
  return [run = std::move(run)](Client& c) -> Result<T> {
    auto r = run(c);
    if (!r && failed_on_closed_connection(r.error())) return Error::connection_lost();
    return r;
  };
}

// PostgreSQL: a fresh cancel handle per statement, freed on every path.
template <class T>
std::shared_ptr<BlockingStatement<T, PostgresClient>> postgres_statement(
    PostgresHandle client, std::function<Result<T>(PostgresClient&)> run) {
  auto st = std::make_shared<BlockingStatement<T, PostgresClient>>();
  auto handle = std::make_shared<std::optional<Result<pg::CancelHandle>>>();
  st->client = std::move(client);
  st->run = telling_lost_connections(std::move(run));
  st->arm = [handle](PostgresClient& c) { handle->emplace(c.pg_get_cancel()); };
  st->stop = [handle]() -> Result<bool> {
    if (!*handle || !**handle) {
      handle->reset();
      return false;
    }
    auto taken = std::move(**handle);
    handle->reset();
    VELTRANE_CHECK(PostgresClient::finish_query(std::move(taken), true));
    return true;
  };
  st->disarm = [handle] {
    if (*handle) (void)PostgresClient::finish_query(std::move(**handle), false);
    handle->reset();
  };
  return st;
}

template <class T>
std::shared_ptr<BlockingStatement<T, SqliteClient>> sqlite_statement(SqliteHandle client,
                                                                     std::function<Result<T>(SqliteClient&)> run) {
  auto st = std::make_shared<BlockingStatement<T, SqliteClient>>();
  auto handle = std::make_shared<std::optional<SqliteInterruptHandle>>();
  st->client = std::move(client);
  st->run = std::move(run);
  st->arm = [handle](SqliteClient& c) { handle->emplace(c.interrupt_handle()); };
  st->stop = [handle]() -> Result<bool> {
    if (!*handle) return false;
    (*handle)->interrupt();
    return true;
  };
  return st;
}

constexpr const char* kLogTarget = "veltrane::database::database";

// MySQL: the main connection's id, read under the main client's mutex just
// before the statement (asked of the server once per client). A stop sends
// "KILL QUERY <id>" from the backup client and returns once the server has
// taken it, while the statement still holds the main client: the kill can
// reach no later statement. Without an id nothing can be killed.
template <class T>
std::shared_ptr<BlockingStatement<T, MysqlClient>> mysql_statement(const DbClient::Mysql& clients,
                                                                   std::function<Result<T>(MysqlClient&)> run,
                                                                   bool log_kill) {
  auto st = std::make_shared<BlockingStatement<T, MysqlClient>>();
  auto id = std::make_shared<std::optional<uint64_t>>();
  st->client = clients.main;
  st->run = telling_lost_connections(std::move(run));
  st->arm = [id, log_kill](MysqlClient& c) {
    auto outcome = c.get_connection_id();
    if (log_kill) {
      std::string shown = outcome ? (*outcome ? "Ok(Some(" + std::to_string(**outcome) + "))" : std::string("Ok(None)"))
                                  : "Err(" + outcome.error().debug() + ")";
      log::debug(kLogTarget, "MySQL client connection id: " + shown);
    }
    if (outcome && *outcome) *id = **outcome;
  };
  st->stop = [id, backup = clients.backup, log_kill]() -> Result<bool> {
    if (!*id) return false;
    if (log_kill) log::debug(kLogTarget, "Killing MySQL query - waiting for backup lock...");
    auto guard = backup->blocking_lock();
    if (log_kill) log::debug(kLogTarget, "Killing MySQL query - got backup lock...");
    auto killed = guard->connection().batch_execute("KILL QUERY " + std::to_string(**id));
    if (log_kill) log::debug(kLogTarget, "Killing MySQL query - done: " + (killed ? std::string("Ok(())") : "Err(" + killed.error().debug() + ")"));
    // A kill that did not reach the server stops nothing: answer at once.
    return static_cast<bool>(killed);
  };
  return st;
}

awaitable<Result<void>> chdb_script(ChdbHandle client, std::string script, CancellationToken token) {
  auto locking = lock_unless_cancelled(client, token);
  auto guard = co_await std::move(locking);
  if (!guard) co_return Error::operation_cancelled_by_user();
  auto running = (*guard)->execute_batch(std::move(script), std::move(token));
  co_return co_await std::move(running);
}

awaitable<Result<void>> chdb_query_into(ChdbHandle client, std::string query, std::string format,
                                        std::shared_ptr<ChdbOutputSink> output, CancellationToken token) {
  auto locking = lock_unless_cancelled(client, token);
  auto guard = co_await std::move(locking);
  if (!guard) co_return Error::operation_cancelled_by_user();
  auto running = (*guard)->run_query_into(std::move(query), std::move(format), true, std::move(output),
                                          std::move(token));
  co_return co_await std::move(running);
}

// The chDB arm of a select: the worker's reply is read into batches as it
// arrives, by the client's reader. Bind values do not apply. The text rows
// keep bytes that are not UTF-8, where JSONCompactStrings replaces them.
awaitable<Result<void>> select_chdb(ChdbHandle client, std::string query, std::shared_ptr<BatchSink> sink,
                                    CancellationToken token) {
  std::string format(kChdbTextRowsFormat);
  auto querying = chdb_query_into(std::move(client), std::move(query), std::move(format),
                                  std::make_shared<ChdbSelectOutput>(std::move(sink)), std::move(token));
  co_return co_await std::move(querying);
}

// A whole result, as `select_internal` answers it, up to UnkeptBound: past
// it the batches go and the rest is read and dropped.
class BoundedCollectingSink final : public BatchSink {
 public:
  Result<void> on_columns(const std::vector<ColumnInfo>& columns) override {
    result.columns = columns;
    return ok();
  }
  Result<void> on_batch(arrow::RecordBatchPtr batch) override {
    if (bound.take(record_batch_bytes(*batch))) {
      result.batches.push_back(std::move(batch));
    } else {
      result.batches = {};
    }
    return ok();
  }
  Result<void> on_restart() override {
    result = SelectBatches{};
    bound.reset();
    return ok();
  }

  SelectBatches result;
  UnkeptBound bound;
};

awaitable<Result<db::QueryResultInternal>> duckdb_objects(DuckdbHandle client, std::string query, DbRow bind_values,
                                                          CancellationToken token) {
  auto using_client = use_duckdb(client, &token);
  auto use = co_await std::move(using_client);
  if (!use) co_return Error::operation_cancelled_by_user();
  auto selecting = (*use)->select_json_objects(std::move(query), std::move(bind_values), std::move(token));
  auto selected = co_await std::move(selecting);
  // The worker answers so once the rows pass the bound, and the reader so a
  // reply too large to read: either is past the bound.
  if (!selected && selected.error().display() == python_manager::kQueryReturnTooLarge) {
    co_return UnkeptBound::error();
  }
  VELTRANE_CO_TRY(objects, std::move(selected));
  db::QueryResultInternal result{std::move(objects.columns), {}};
  result.rows.reserve(objects.rows.size());
  UnkeptBound bound;
  for (const auto& row : objects.rows) {
    result.rows.push_back(object_row_to_text_map(row));
    size_t bytes = 0;
    for (const auto& [name, cell] : result.rows.back()) bytes += cell ? cell->size() : 0;
    if (!bound.take(bytes)) co_return UnkeptBound::error();
  }
  co_return result;
}

awaitable<Result<void>> duckdb_script(DuckdbHandle client, std::string script, CancellationToken token) {
  auto using_client = use_duckdb(client, &token);
  auto use = co_await std::move(using_client);
  if (!use) co_return Error::operation_cancelled_by_user();
  auto running = (*use)->execute_batch(std::move(script), std::move(token));
  co_return co_await std::move(running);
}

}  // namespace

Result<db::QueryResultInternal> return_as_json_object_rows(std::span<const arrow::RecordBatchPtr> batches,
                                                           const std::vector<ColumnInfo>& columns) {
  auto objects = record_batches_to_json_object_rows(batches);
  if (!objects) return serialize_error(objects.error().display());
  db::QueryResultInternal result{columns, {}};
  result.rows.reserve(objects->size());
  for (const auto& row : *objects) result.rows.push_back(object_row_to_text_map(row));
  return result;
}

awaitable<Result<void>> DbClient::select_into_sink(std::string query, DbRow bind_values, bool no_prepared_statements,
                                                   std::shared_ptr<BatchSink> sink, CancellationToken token) const {
  if (const auto* pg = std::get_if<Postgresql>(&value)) {
    std::function<Result<bool>(PostgresClient&)> run = [query = std::move(query), binds = std::move(bind_values),
                                                        no_prepared_statements, sink](PostgresClient& c) -> Result<bool> {
      VELTRANE_CHECK(c.select(query, binds, no_prepared_statements, *sink));
      return true;
    };
    auto st = postgres_statement<bool>(pg->client, std::move(run));
    VELTRANE_CO_CHECK(co_await run_blocking(std::move(st), std::move(token)));
    co_return ok();
  }
  if (const auto* my = std::get_if<Mysql>(&value)) {
    std::function<Result<bool>(MysqlClient&)> run = [query = std::move(query), binds = std::move(bind_values),
                                                     no_prepared_statements, sink](MysqlClient& c) -> Result<bool> {
      VELTRANE_CHECK(c.select_stream(query, binds, no_prepared_statements, *sink));
      return true;
    };
    log::debug(kLogTarget, "MySQL awaiting main lock");
    auto st = mysql_statement<bool>(*my, std::move(run), true);
    VELTRANE_CO_CHECK(co_await run_blocking(std::move(st), std::move(token)));
    co_return ok();
  }
  if (const auto* lite = std::get_if<Sqlite>(&value)) {
    // SQLite has a single way of running a select; the flag changes nothing.
    std::function<Result<bool>(SqliteClient&)> run = [query = std::move(query), binds = std::move(bind_values),
                                                      sink](SqliteClient& c) -> Result<bool> {
      VELTRANE_CHECK(c.select(query, binds, *sink));
      return true;
    };
    auto st = sqlite_statement<bool>(lite->client, std::move(run));
    VELTRANE_CO_CHECK(co_await run_blocking(std::move(st), std::move(token)));
    co_return ok();
  }
  if (std::holds_alternative<Duckdb>(value)) {
    co_return Error::generic("DuckDB results are not read as record batches");
  }
  auto selecting = select_chdb(std::get<Chdb>(value).client, std::move(query), std::move(sink), std::move(token));
  co_return co_await std::move(selecting);
}

awaitable<Result<SelectBatches>> DbClient::select_as_record_batches(std::string query, DbRow bind_values,
                                                                    bool no_prepared_statements,
                                                                    CancellationToken token) const {
  auto sink = std::make_shared<CollectingSink>();
  auto selecting = select_into_sink(std::move(query), std::move(bind_values), no_prepared_statements, sink,
                                    std::move(token));
  VELTRANE_CO_CHECK(co_await std::move(selecting));
  co_return std::move(sink->result);
}

awaitable<Result<db::QueryResultInternal>> DbClient::select_as_objects(std::string query, DbRow bind_values,
                                                                       CancellationToken token) const {
  if (const auto* duck = std::get_if<Duckdb>(&value)) {
    auto selecting = duckdb_objects(duck->client, std::move(query), std::move(bind_values), std::move(token));
    co_return co_await std::move(selecting);
  }
  // chDB too: the select's own road keeps every value as the engine's text,
  // where JSON values would round wide numbers and make tuples arrays.
  auto sink = std::make_shared<BoundedCollectingSink>();
  auto selecting = select_into_sink(std::move(query), std::move(bind_values), false, sink, std::move(token));
  VELTRANE_CO_CHECK(co_await std::move(selecting));
  if (sink->bound.overflowed()) co_return UnkeptBound::error();
  co_return return_as_json_object_rows(sink->result.batches, sink->result.columns);
}

awaitable<Result<void>> DbClient::select_as_lists(shell::AppHandle& app, std::string query, DbRow bind_values,
                                                  std::string operation_id, CancellationToken token, bool persist,
                                                  db::QueryResultDir dir, bool no_prepared_statements,
                                                  DuckdbHandle read_back) const {
  if (const auto* duck = std::get_if<Duckdb>(&value)) {
    // The emitted result is what the front end receives; the value is not needed.
    auto selecting = select_duckdb(app, std::move(query), std::move(bind_values), std::move(operation_id), duck->client,
                                   read_back ? std::move(read_back) : duck->client, std::move(token), persist, dir);
    VELTRANE_CO_CHECK(co_await std::move(selecting));
    co_return ok();
  }
  // Batches go to the result event and file as the driver builds them.
  // Called once: the bind values move on rather than being copied.
  std::function<awaitable<Result<void>>(std::shared_ptr<BatchSink>)> select =
      [this, query = std::move(query), binds = std::move(bind_values), no_prepared_statements,
       token = std::move(token)](std::shared_ptr<BatchSink> sink) mutable {
        return select_into_sink(std::move(query), std::move(binds), no_prepared_statements, std::move(sink), token);
      };
  auto delivering = send_and_persist_batches(app, std::move(select), persist, std::move(operation_id), dir);
  co_return co_await std::move(delivering);
}

awaitable<Result<void>> DbClient::execute_batch(std::string script, CancellationToken token) const {
  if (const auto* pg = std::get_if<Postgresql>(&value)) {
    std::function<Result<bool>(PostgresClient&)> run = [script = std::move(script)](PostgresClient& c) -> Result<bool> {
      VELTRANE_CHECK(c.connection().batch_execute(script));
      return true;
    };
    auto st = postgres_statement<bool>(pg->client, std::move(run));
    VELTRANE_CO_CHECK(co_await run_blocking(std::move(st), std::move(token)));
    co_return ok();
  }
  if (const auto* my = std::get_if<Mysql>(&value)) {
    std::function<Result<bool>(MysqlClient&)> run = [script = std::move(script)](MysqlClient& c) -> Result<bool> {
      VELTRANE_CHECK(c.connection().batch_execute(script));
      return true;
    };
    auto st = mysql_statement<bool>(*my, std::move(run), false);
    VELTRANE_CO_CHECK(co_await run_blocking(std::move(st), std::move(token)));
    co_return ok();
  }
  if (const auto* lite = std::get_if<Sqlite>(&value)) {
    std::function<Result<bool>(SqliteClient&)> run = [script = std::move(script)](SqliteClient& c) -> Result<bool> {
      VELTRANE_CHECK(c.execute_batch(script));
      return true;
    };
    auto st = sqlite_statement<bool>(lite->client, std::move(run));
    VELTRANE_CO_CHECK(co_await run_blocking(std::move(st), std::move(token)));
    co_return ok();
  }
  if (const auto* duck = std::get_if<Duckdb>(&value)) {
    auto running = duckdb_script(duck->client, std::move(script), std::move(token));
    co_return co_await std::move(running);
  }
  auto running = chdb_script(std::get<Chdb>(value).client, std::move(script), std::move(token));
  co_return co_await std::move(running);
}

}  // namespace veltrane::database
