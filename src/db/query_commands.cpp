#include "db/query_commands.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/debug_string.hpp"
#include "core/files/write_target.hpp"
#include "core/log/logger.hpp"
#include "core/runtime/race.hpp"
#include "database/cancelled_statement.hpp"
#include "database/duckdb_client.hpp"
#include "database/result_delivery.hpp"
#include "database/result_paths.hpp"

namespace veltrane::db {

namespace {

using runtime::awaitable;
using runtime::CancellationToken;

constexpr const char* kLogTarget = "veltrane::db";

// The work gets its own copy of the client (shared handles that keep the
// engine client alive) and, when asked for, the embedded DuckDB client.
template <class T>
using ClientWork =
    std::function<awaitable<Result<T>>(const database::DbClient&, database::DuckdbHandle, CancellationToken)>;

// A running query command's end, for a cancel that waits for it: only the
// worker-based engines' (DuckDB, chDB), whose cancel is a message to the
// worker that a statement waiting in the system never heeds. The other
// engines' cancels reach the engine itself; their commands answer once it
// has stopped the statement.
struct Ending {
  CancellationToken ended;
  const char* still_runs = nullptr;  // the engine's answer for a statement that did not stop
  bool statement_stopped = true;     // set before `ended` fires
};

class Endings {
 public:
  void add(const CancellationToken& token, std::shared_ptr<Ending> ending) {
    std::lock_guard lock(m_);
    all_.emplace_back(token, std::move(ending));
  }
  std::shared_ptr<Ending> find(const CancellationToken& token) {
    std::lock_guard lock(m_);
    for (const auto& [t, e] : all_)
      if (t == token) return e;
    return nullptr;
  }
  void remove(const CancellationToken& token) {
    std::lock_guard lock(m_);
    std::erase_if(all_, [&](const auto& entry) { return entry.first == token; });
  }

 private:
  std::mutex m_;
  std::vector<std::pair<CancellationToken, std::shared_ptr<Ending>>> all_;
};

Endings& endings() {
  static Endings all;
  return all;
}

// Fires the command's end on every path out of it.
struct EndingOnExit {
  CancellationToken token;
  std::shared_ptr<Ending> ending;
  EndingOnExit(CancellationToken t, std::shared_ptr<Ending> e) : token(std::move(t)), ending(std::move(e)) {}
  EndingOnExit(const EndingOnExit&) = delete;
  EndingOnExit& operator=(const EndingOnExit&) = delete;
  ~EndingOnExit() {
    if (!ending) return;
    endings().remove(token);
    ending->ended.cancel();
  }
};

awaitable<void> unregister(DbState& state, const std::string& key) {
  auto tokens = co_await state.cancellation_tokens->lock();
  // Whatever token the key holds now is dropped unfired.
  tokens->erase(key);
}

// The embedded DuckDB client, or null when it is not open.
database::DuckdbHandle embedded_duckdb(const database::ConnectionManager& manager) {
  auto embedded = manager.get_connection(database::kEmbeddedDuckdbConnId, std::nullopt);
  if (!embedded) return nullptr;
  const auto* duck = std::get_if<database::DbClient::Duckdb>(&embedded->db_client.value);
  return duck ? duck->client : nullptr;
}

// A kept result's later pages are read through the embedded DuckDB, which
// lives in the Python worker: both are opened while the result is still
// being read, so that the first page read does not also pay the worker's
// start. Nothing waits for this; a failure is left to the first read, which
// opens the connection itself and reports why it cannot.
awaitable<void> open_embedded_duckdb_early(DbState state) {
  static std::atomic<bool> opening{false};
  if (opening.exchange(true)) co_return;
  bool open = false;
  {
    auto manager = co_await state.connection_manager->read();
    open = static_cast<bool>(embedded_duckdb(*manager));
  }
  if (!open) {
    {
      // Started without the manager's lock: the start takes a while.
      auto worker = co_await database::duckdb_worker().lock();
      auto starting = worker->ensure_child_process();
      (void)co_await std::move(starting);
    }
    auto manager = co_await state.connection_manager->write();
    const std::string embedded_id = database::kEmbeddedDuckdbConnId;
    auto ensuring = manager->ensure_embedded_duckdb(embedded_id);
    (void)co_await std::move(ensuring);
  }
  opening = false;
}

// The shared skeleton: register, open the embedded DuckDB connection when
// named (or, with `reads_back`, when a DuckDB result file will be read back
// through it), look the connection up under the read lock, run the work on
// the copies taken, then unregister on every path. The lock is let go before
// the statement runs, so a long statement holds back no connect, disconnect
// or query of another connection; a client disconnected meanwhile lives on
// until its statement ends. A kept result of another engine starts opening
// the embedded connection when it is not open yet (see
// open_embedded_duckdb_early); once it is, nothing more is started.
template <class T>
awaitable<Result<T>> run_registered(DbState state, std::string conn_id, std::optional<std::string> client_id,
                                    std::string operation_id, std::shared_ptr<ClientWork<T>> work,
                                    bool reads_back = false) {
  const std::string key = db_operation_key(operation_id);
  CancellationToken token;
  {
    auto tokens = co_await state.cancellation_tokens->lock();
    tokens->insert_or_assign(key, token);
  }

  std::optional<Result<database::Connection>> connection;
  database::DuckdbHandle embedded;
  bool needs_embedded = conn_id == database::kEmbeddedDuckdbConnId;
  bool open_early = false;
  if (!needs_embedded) {
    // One look serves the common case: the connection and, for a kept
    // result, the embedded DuckDB client.
    auto manager = co_await state.connection_manager->read();
    auto found = manager->get_connection(conn_id, client_id);
    if (reads_back && found && std::holds_alternative<database::DbClient::Duckdb>(found->db_client.value)) {
      needs_embedded = true;
    } else {
      if (found && reads_back) {
        embedded = embedded_duckdb(*manager);
        open_early = !embedded;
      }
      connection.emplace(std::move(found));
    }
  }
  if (needs_embedded) {
    {
      auto manager = co_await state.connection_manager->write();
      // A named string: the coroutine keeps a reference to its argument.
      const std::string embedded_id = database::kEmbeddedDuckdbConnId;
      auto ensuring = manager->ensure_embedded_duckdb(embedded_id);
      auto ensured = co_await std::move(ensuring);
      manager.unlock();
      if (!ensured) {
        co_await unregister(state, key);
        co_return ensured.error();
      }
    }
    auto manager = co_await state.connection_manager->read();
    connection.emplace(manager->get_connection(conn_id, client_id));
    if (*connection && reads_back) embedded = embedded_duckdb(*manager);
  }
  if (open_early) runtime::spawn(open_embedded_duckdb_early(state));
  if (!*connection) {
    co_await unregister(state, key);
    co_return connection->error();
  }
  const auto& engine = (*connection)->db_client.value;
  const char* still_runs = std::holds_alternative<database::DbClient::Duckdb>(engine) ? database::kCancelledStatementRuns
                           : std::holds_alternative<database::DbClient::Chdb>(engine)
                               ? database::kChdbCancelledStatementRuns
                               : nullptr;
  EndingOnExit ending{token, still_runs ? std::make_shared<Ending>(Ending{{}, still_runs}) : nullptr};
  if (ending.ending) endings().add(token, ending.ending);
  auto running = (*work)((*connection)->db_client, std::move(embedded), token);
  Result<T> outcome = co_await std::move(running);
  if (ending.ending && !outcome && database::cancelled_statement_runs(outcome.error().display()))
    ending.ending->statement_stopped = false;
  co_await unregister(state, key);
  co_return outcome;
}

// No engine can run SQL holding a NUL byte as written: SQLite and DuckDB
// read their text up to it and would run what comes before (a WHERE cut
// short deletes other rows), the others refuse it each in their own words.
// Refused here for every engine, before anything runs.
Result<void> check_sql_text(const std::string& sql) {
  const size_t at = sql.find('\0');
  if (at == std::string::npos) return ok();
  return Error::generic("The SQL text holds a NUL character (at byte " + std::to_string(at) +
                        "), which no engine can run: it was not sent");
}

}  // namespace

std::string db_operation_key(const std::string& operation_id) { return "db:" + operation_id; }

awaitable<Result<void>> select(shell::AppHandle& app, DbState state, std::string conn_id, std::string query,
                               database::DbRow bind_values, std::string operation_id,
                               std::optional<std::string> client_id, bool persist, QueryResultDir dir,
                               bool no_prepared_statements) {
  // The operation id names the result's event and file: refused before the
  // statement runs, on every engine (an INSERT must not happen unanswered).
  VELTRANE_CO_CHECK(database::check_operation_id(operation_id));
  VELTRANE_CO_CHECK(check_sql_text(query));
  // The select watches the token only through its engine's arm. A kept
  // DuckDB result is read back through the embedded connection. The work
  // runs once: its texts move on, a large bind value is not copied.
  auto work = std::make_shared<ClientWork<void>>(
      [&app, query = std::move(query), binds = std::move(bind_values), operation_id, persist, dir,
       no_prepared_statements](const database::DbClient& client, database::DuckdbHandle read_back,
                               CancellationToken token) mutable {
        return client.select_as_lists(app, std::move(query), std::move(binds), operation_id, std::move(token),
                                      persist, dir, no_prepared_statements, std::move(read_back));
      });
  const bool reads_back = persist;
  auto running = run_registered(std::move(state), std::move(conn_id), std::move(client_id), std::move(operation_id),
                                std::move(work), reads_back);
  co_return co_await std::move(running);
}

awaitable<Result<QueryResultInternal>> select_internal(DbState state, std::string conn_id, std::string query,
                                                       database::DbRow bind_values, std::string operation_id,
                                                       std::optional<std::string> client_id) {
  VELTRANE_CO_CHECK(check_sql_text(query));
  auto work = std::make_shared<ClientWork<QueryResultInternal>>(
      [query = std::move(query), binds = std::move(bind_values)](
          const database::DbClient& client, database::DuckdbHandle, CancellationToken token) mutable {
        return client.select_as_objects(std::move(query), std::move(binds), std::move(token));
      });
  auto running = run_registered(std::move(state), std::move(conn_id), std::move(client_id), std::move(operation_id),
                                std::move(work));
  co_return co_await std::move(running);
}

awaitable<Result<void>> execute_batch(DbState state, std::string conn_id, std::string query, std::string operation_id,
                                      std::optional<std::string> client_id) {
  VELTRANE_CO_CHECK(check_sql_text(query));
  auto work = std::make_shared<ClientWork<void>>(
      [query = std::move(query)](const database::DbClient& client, database::DuckdbHandle,
                                 CancellationToken token) {
        return client.execute_batch(query, std::move(token));
      });
  auto running = run_registered(std::move(state), std::move(conn_id), std::move(client_id), std::move(operation_id),
                                std::move(work));
  co_return co_await std::move(running);
}

awaitable<Result<void>> cancel_db_operation(DbState state, std::string operation_id) {
  auto tokens = co_await state.cancellation_tokens->lock();
  const auto it = tokens->find(db_operation_key(operation_id));
  // The operation ended before its cancel came: an ordinary race, no fault.
  if (it == tokens->end()) co_return Error::generic("Already cancelled.").expected();
  log::debug(kLogTarget, "Cancelling db operation: " + debug_quoted(operation_id));
  CancellationToken token = std::move(it->second);
  tokens->erase(it);
  // Fired while the map is locked.
  token.cancel();
  tokens.unlock();
  // A DuckDB or chDB statement is waited for, a little longer than its
  // command waits for the worker: a cancel it did not give way to is not
  // answered ok.
  auto ending = endings().find(token);
  if (!ending) co_return ok();
  CancellationToken waited;
  runtime::spawn(runtime::fire_after(database::kCancelledStatementWait + std::chrono::seconds(2), waited));
  auto ended = runtime::race(ending->ended.cancelled(), waited);
  if (!co_await std::move(ended) || !ending->statement_stopped) co_return Error::generic(ending->still_runs);
  co_return ok();
}

namespace {

void delete_result_file(const std::filesystem::path& path) {
  log::debug(kLogTarget, "Deleting result file: " + path.string());
  // Only a file of ours: a node put at the path is left where it is.
  (void)remove_regular_file(path);
}

// The most a result file removed on the caller's thread may hold: a
// console result of a few pages.
constexpr off_t kQuickRemovalBytes = 1 << 20;

}  // namespace

awaitable<Result<void>> clear_result_cache(shell::AppHandle& app, std::string operation_id, QueryResultDir dir) {
  VELTRANE_CO_TRY(path, query_result_file_path(app, operation_id, dir));
  delete_result_file(path);
  co_return ok();
}

std::optional<Result<void>> clear_result_cache_at_once(shell::AppHandle& app, const std::string& operation_id,
                                                       QueryResultDir dir) {
  auto path = query_result_file_path(app, operation_id, dir);
  if (!path) return Result<void>(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kQuickRemovalBytes) return std::nullopt;
  delete_result_file(*path);
  return ok();
}

}  // namespace veltrane::db
