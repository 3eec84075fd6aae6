// The query commands and the facade on real SQLite files: object rows,
// scripts, cancellation of running and waiting statements, the registry of
// operation ids.
#include <gtest/gtest.h>

#include "query_test_support.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using testing::outcome_text;
using testing::run;
using testing::start;
using Cell = std::optional<std::string>;

// Never ends until it is interrupted.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Throws instead of using an ASSERT, which needs a function returning void; the fixture also calls
// this from a member initialiser, where the exception fails the test.
database::SqliteHandle open_sqlite(const std::filesystem::path& path) {
  auto client = database::SqliteClient::connect(path.string(), std::nullopt);
  if (!client) throw std::runtime_error(client.error().display());
  return std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client));
}

// Calls the command functions directly on a state, without the command table. Statements on app_db
// share one client behind a mutex, so a running one makes the next wait.
class SqliteQueryCommands : public ::testing::Test {
 protected:
  // The order of these three matters: the database is opened inside dir, and the state is built on
  // the opened handle.
  veltrane::testing::TempDir dir;
  database::SqliteHandle app_db = open_sqlite(dir.path() / "app.db");
  db::DbState state = testing::make_state(app_db);

  // The default operation id can serve call after call, because an operation's entry is removed
  // once it has finished.
  Result<db::QueryResultInternal> select(const std::string& sql, database::DbRow binds = {},
                                         const std::string& op = "op") {
    return run(db::select_internal(state, "app_db", sql, std::move(binds), op, std::nullopt));
  }
  Result<void> script(const std::string& sql, const std::string& op = "op") {
    return run(db::execute_batch(state, "app_db", sql, op, std::nullopt));
  }
  // Answers text in every case, so a failed query shows its error in the comparison instead of
  // ending the test. The table name is joined into the SQL because a name cannot be bound.
  std::string count(const std::string& table) {
    auto r = select("SELECT count(*) AS n FROM " + table);
    return r ? r->rows.at(0).at("n").value_or("null") : r.error().display();
  }
  // Gives "ok" when the id still reached an operation, otherwise the error's text.
  std::string cancel(const std::string& op) { return outcome_text(run(db::cancel_db_operation(state, op))); }
};

TEST_F(SqliteQueryCommands, ScriptsAndObjectRowsOnAppDb) {
  ASSERT_EQ(outcome_text(script("BEGIN; CREATE TABLE t(id INTEGER, name TEXT); "
                                "INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, ''); COMMIT;")),
            "ok");
  // The second and third columns are both called name, and the bind value "2" selects ids 2 and 3.
  auto r = select("SELECT id, name, id AS name FROM t WHERE id >= ? ORDER BY id", {Cell("2")});
  ASSERT_TRUE(r) << r.error().display();
  // Both columns named alike are listed; the row keeps the later one's value.
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_EQ(r->columns[1].name, "name");
  EXPECT_EQ(r->columns[2].name, "name");
  // For id 2 the table's name is NULL, yet the row says "2": the value of the later id AS name has
  // replaced it.
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{{{"id", Cell("2")}, {"name", Cell("2")}},
                                               {{"id", Cell("3")}, {"name", Cell("3")}}}));

  auto nulls = select("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->rows, (std::vector<TextRowMap>{{{"name", Cell("a")}}, {{"name", std::nullopt}}, {{"name", Cell("")}}}));

  auto none = select("SELECT id FROM t WHERE id > 100");
  ASSERT_TRUE(none);
  // The column list comes from the statement, not from a row, so it is there even when nothing
  // matches.
  EXPECT_EQ(none->columns.size(), 1u);
  EXPECT_TRUE(none->rows.empty());

  // The command's answer: columns then rows, an absent oid as null.
  EXPECT_EQ(json::to_value(*none), nlohmann::json::parse(
                                       R"({"columns":[{"name":"id","type":"INTEGER","oid":null,"is_binary":false}],"rows":[]})"));
}

// Without a BEGIN, SQLite commits each statement by itself. The insert before the failure
// therefore stays and the one after it never runs, which leaves a count of 1, not 0 or 2.
TEST_F(SqliteQueryCommands, ScriptStopsAtTheFirstFailingStatement) {
  const auto failed = script("CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO missing VALUES (1); "
                             "INSERT INTO a VALUES (2);");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().display().find("no such table: missing"), std::string::npos) << failed.error().display();
  EXPECT_EQ(count("a"), "1");
}

TEST_F(SqliteQueryCommands, MissingConnectionsAndUnknownOperations) {
  struct Case {
    const char* conn_id;
    std::optional<std::string> client_id;
    const char* text;
  };
  // Answers begin with `text`.
  const Case cases[] = {
      {"nope", std::nullopt, "client None for database nope not loaded"},
      {"app_db", "c1", "client Some(\"c1\") for database app_db not loaded"},
      // Opened on first use; no worker program sits beside this test, so opening fails.
      {"embedded_duckdb", std::nullopt, "Failed to connect to internal DuckDB database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto selected = outcome_text(run(db::select_internal(state, c.conn_id, "SELECT 1", {}, "missing", c.client_id)));
    // rfind with position 0 tests for a prefix; the DuckDB message goes on with a cause that the
    // table does not spell out.
    EXPECT_EQ(selected.rfind(c.text, 0), 0u) << selected;
    const auto executed = outcome_text(run(db::execute_batch(state, c.conn_id, "SELECT 1", "missing", c.client_id)));
    EXPECT_EQ(executed.rfind(c.text, 0), 0u) << executed;
    // The failed command's entry is gone.
    EXPECT_EQ(cancel("missing"), "Already cancelled.");
  }
  // Finished, and never started.
  ASSERT_TRUE(select("SELECT 1", {}, "done"));
  EXPECT_EQ(cancel("done"), "Already cancelled.");
  EXPECT_EQ(cancel("never"), "Already cancelled.");
}

TEST_F(SqliteQueryCommands, CancelStopsARunningStatementAndTheClientStaysUsable) {
  for (const bool as_script : {false, true}) {
    SCOPED_TRACE(as_script ? "execute_batch" : "select_internal");
    // Both calls to start give a future of the outcome's text, which lets one variable hold either
    // kind of statement.
    auto running = as_script ? start(db::execute_batch(state, "app_db", kEndless, "long", std::nullopt))
                             : start(db::select_internal(state, "app_db", kEndless, {}, "long", std::nullopt));
    // A cancel sent before the id is registered would find nothing, and the endless statement
    // would then block running.get() for good.
    testing::wait_registered(state, "long");
    EXPECT_EQ(cancel("long"), "ok");
    EXPECT_EQ(cancel("long"), "Already cancelled.");
    EXPECT_EQ(running.get(), "operation_cancelled_by_user");
    // Runs on the same client, so it shows that the mutex was released and that the interrupt does
    // not linger into the next statement.
    EXPECT_EQ(outcome_text(select("SELECT 1")), "ok");
  }
}

TEST_F(SqliteQueryCommands, CancellingAWaitingStatementLeavesTheRunningOneAlone) {
  ASSERT_TRUE(script("CREATE TABLE t(x)"));
  auto first = start(db::select_internal(state, "app_db", kEndless, {}, "first", std::nullopt));
  // Makes sure the first statement is registered before the second is started.
  testing::wait_registered(state, "first");
  // Waits for the client the first statement holds.
  auto second = start(db::execute_batch(state, "app_db", "INSERT INTO t VALUES (1)", "second", std::nullopt));
  testing::wait_registered(state, "second");

  EXPECT_EQ(cancel("second"), "ok");
  EXPECT_EQ(second.get(), "operation_cancelled_by_user");
  // SQLite's interrupt acts on a whole connection, so using it to cancel the waiting script would
  // have stopped this statement too.
  EXPECT_TRUE(testing::still_running(first));

  // Must come before the count, which needs the same client and would otherwise wait for it
  // without end.
  EXPECT_EQ(cancel("first"), "ok");
  EXPECT_EQ(first.get(), "operation_cancelled_by_user");
  // The cancelled script never ran.
  EXPECT_EQ(count("t"), "0");
}

TEST_F(SqliteQueryCommands, ATokenFiredBeforeTheStartRunsNothing) {
  ASSERT_TRUE(script("CREATE TABLE t(x)"));
  // Wraps the fixture's own handle, so the calls skip the registry while count still looks at the
  // same database.
  const database::DbClient client(app_db);
  runtime::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(outcome_text(run(client.execute_batch("INSERT INTO t VALUES (1)", fired))), "operation_cancelled_by_user");
  EXPECT_EQ(outcome_text(run(client.select_as_objects("SELECT 1", {}, fired))), "operation_cancelled_by_user");
  EXPECT_EQ(count("t"), "0");
}

TEST_F(SqliteQueryCommands, TheSameOperationIdTwiceCancelsOnlyTheLater) {
  // A second database has its own client and mutex, so the second statement can run beside the
  // first instead of queueing behind it.
  auto other_db = open_sqlite(dir.path() / "other.db");
  testing::add_connection(state, "other", database::DbClient(other_db));
  // A way to stop the first statement once its id no longer reaches it.
  const auto stop_first = app_db->blocking_lock()->interrupt_handle();

  // Started after the interrupt handle was taken: blocking_lock would wait forever once this
  // statement held the client.
  auto first = start(db::select_internal(state, "app_db", kEndless, {}, "dup", std::nullopt));
  testing::wait_registered(state, "dup");
  auto second = start(db::select_internal(state, "other", kEndless, {}, "dup", std::nullopt));
  // wait_registered cannot help here, since the first statement's entry already answers to "dup";
  // the pause gives the second time to register.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(cancel("dup"), "ok");
  EXPECT_EQ(second.get(), "operation_cancelled_by_user");
  EXPECT_TRUE(testing::still_running(first));
  // The later registration took over the id, so nothing is left under it although the first
  // statement still runs.
  EXPECT_EQ(cancel("dup"), "Already cancelled.");

  stop_first.interrupt();
  // The engine's own text rather than the cancel's, because this statement's token was never
  // fired; find returning 0 means the message begins with it.
  EXPECT_EQ(first.get().find("interrupted"), 0u);
}

}  // namespace
}  // namespace veltrane
