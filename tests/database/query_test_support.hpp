// Shared pieces of the query tests: a DbState around real clients, running
// a command to its end from a test thread, waiting for a command to register
// its operation, and the fixture of the tests against a database server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "database/database.hpp"
#include "database/duckdb_client.hpp"
#include "db/db_state.hpp"
#include "db/query_commands.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::testing {

// The worker manager of a given worker program, for a test that does not run
// beside the bundle's resources.
inline python_manager::PythonManager::Options worker_program(std::string program) {
  python_manager::PythonManager::Options o;
  o.program = [program] { return Result<std::string>(program); };
  return o;
}

inline db::DbState make_state(database::SqliteHandle app_db) {
  return db::DbState{
      std::make_shared<runtime::RwLock<database::ConnectionManager>>(nullptr, std::move(app_db)),
      std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>(),
  };
}

inline void add_connection(const db::DbState& state, const std::string& conn_id, database::DbClient client) {
  state.connection_manager->blocking_write()->insert(database::ConnectionKey{conn_id, std::nullopt},
                                                     database::Connection{std::move(client), {}});
}

// The text the front end would see: the value's absence or the error's display.
template <class T>
std::string outcome_text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Runs a command on the run time from a thread of its own; the future
// gives its outcome_text.
template <class T>
std::future<std::string> start(runtime::awaitable<Result<T>> work) {
  auto w = std::make_shared<runtime::awaitable<Result<T>>>(std::move(work));
  return std::async(std::launch::async, [w] { return outcome_text(runtime::block_on(std::move(*w))); });
}

template <class T>
Result<T> run(runtime::awaitable<Result<T>> work) {
  return runtime::block_on(std::move(work));
}

inline bool registered(const db::DbState& state, const std::string& operation_id) {
  return state.cancellation_tokens->blocking_lock()->contains(db::db_operation_key(operation_id));
}

// Waits until the operation's token is registered, then a moment more so
// that its statement is under way.
inline void wait_registered(const db::DbState& state, const std::string& operation_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!registered(state, operation_id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << operation_id << " never registered";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

template <class T>
bool still_running(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
}

// The query commands against one server connection, opened by the test
// under `conn_id` in a state of its own (its app.db in `dir`). The checks
// every server passes alike are members, run from each server's tests.
class ServerQueryCommands : public ::testing::Test {
 protected:
  explicit ServerQueryCommands(std::string conn_id, const std::string& dir_prefix = "veltrane-test")
      : dir(dir_prefix), conn_id(std::move(conn_id)) {
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    if (!app_db) throw std::runtime_error(app_db.error().display());
    state = make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
  }

  void open(database::DbClient client) { add_connection(state, conn_id, std::move(client)); }
  Result<db::QueryResultInternal> select(const std::string& sql, database::DbRow binds = {}) {
    return run(db::select_internal(state, conn_id, sql, std::move(binds), "op", std::nullopt));
  }
  Result<void> script(const std::string& sql) {
    return run(db::execute_batch(state, conn_id, sql, "op", std::nullopt));
  }
  std::string cancel(const std::string& op) { return outcome_text(run(db::cancel_db_operation(state, op))); }

  // A script runs whole; a failing one ends with the server's error, which
  // names what it failed on.
  void expect_scripts_run_whole_and_fail_with_the_servers_error() {
    const std::string table = "veltrane_q_" + std::to_string(::getpid());
    ASSERT_EQ(outcome_text(script("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                                  "(x INT); INSERT INTO " + table + " VALUES (1), (2);")),
              "ok");
    auto count = select("SELECT COUNT(*) AS n FROM " + table);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->rows.at(0).at("n"), std::optional<std::string>("2"));
    const auto failed = script("SELECT * FROM veltrane_no_such_table");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::DbError);
    EXPECT_NE(failed.error().display().find("veltrane_no_such_table"), std::string::npos) << failed.error().display();
    (void)script("DROP TABLE " + table);
  }

  // Cancelling `sleep` (a statement that runs far longer than a cancel takes)
  // as a select and as a script stops it on the server, well before its end,
  // and leaves the client free: its next statement runs at once and is not
  // hit by the stop.
  void expect_cancel_stops_the_statement(const std::string& sleep) {
    for (const bool as_script : {false, true}) {
      SCOPED_TRACE(as_script ? "execute_batch" : "select_internal");
      const auto started = std::chrono::steady_clock::now();
      auto running = as_script ? start(db::execute_batch(state, conn_id, sleep, "long", std::nullopt))
                               : start(db::select_internal(state, conn_id, sleep, {}, "long", std::nullopt));
      wait_registered(state, "long");
      EXPECT_EQ(cancel("long"), "ok");
      EXPECT_EQ(running.get(), "operation_cancelled_by_user");
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
      auto after = select("SELECT 'after' AS a");
      ASSERT_TRUE(after) << after.error().display();
      EXPECT_EQ(after->rows.at(0).at("a"), std::optional<std::string>("after"));
    }
  }

  TempDir dir;
  const std::string conn_id;
  db::DbState state;
};

}  // namespace veltrane::testing
