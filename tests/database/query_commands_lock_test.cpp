// A long statement on one PostgreSQL connection, through the app's command
// table as the page sends it, holds back no command of any other connection:
// a connect, a disconnect (of its own connection too) and a select elsewhere
// are answered while it runs. Two kinds of long statement: one that swallows
// the cancel and goes on, and one waiting for a row lock. A cancelled select
// is answered once its statement has stopped, and leaves no result file.
// A chDB select, whose client is busy for its whole round trip, holds back
// no connect of its own pair. The pages of a kept PostgreSQL result are read
// through the embedded DuckDB while a long statement runs there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "database/result_paths.hpp"
#include "support/build_paths.hpp"
#include "pg/pg_test_support.hpp"
#include "query_test_support.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using nlohmann::json;
using commands::testing::Answer;

class StatementsHoldNoLock : public ::testing::Test {
 protected:
  StatementsHoldNoLock() {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
    auto client = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    state = std::make_shared<db::DbState>(
        testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client))));
    app.manage(state);
  }

  Answer call(const std::string& name, json args) {
    return commands::testing::call(dispatcher, app, name, std::move(args), false);
  }
  std::future<Answer> start(const std::string& name, json args) {
    return std::async(std::launch::async, [this, name, args] { return call(name, args); });
  }

  Answer connect(const std::string& conn_id) {
    const auto p = pg::testing::server_params();
    const json details = {{"type", "postgresql"}, {"name", conn_id}, {"database", p.database}, {"host", p.host},
                          {"port", p.port},       {"user", p.user},  {"has_password", false}};
    return call("connect_with_password", {{"connId", conn_id}, {"details", details}, {"operationId", "c-" + conn_id}});
  }
  Answer connect_chdb(const std::string& conn_id) {
    const json details = {{"type", "chdb"}, {"name", conn_id}, {"path", (dir.path() / conn_id).string()},
                          {"has_password", false}};
    return call("connect_with_password", {{"connId", conn_id}, {"details", details}, {"operationId", "c-" + conn_id}});
  }
  json select_args(const std::string& conn_id, const std::string& query, const std::string& op) {
    return {{"connId", conn_id}, {"query", query},        {"bindValues", json::array()}, {"operationId", op},
            {"persist", true},   {"dir", "Cache"},        {"noPreparedStatements", true}};
  }
  Answer script(const std::string& conn_id, const std::string& sql) {
    return call("execute_batch", {{"connId", conn_id}, {"query", sql}, {"operationId", "script"}});
  }

  // While `long_op` runs: a select on another connection, a connect and the
  // disconnect of `disconnected` are all answered, and the long one is
  // still running after them.
  void expect_others_answered_while(std::future<Answer>& running, const std::string& disconnected) {
    const auto other = call("select_internal", {{"connId", "other"},
                                                {"query", "SELECT 'other' AS o"},
                                                {"bindValues", json::array()},
                                                {"operationId", "other-op"}});
    ASSERT_TRUE(other.ok) << other.value.dump();
    EXPECT_EQ(other.value["rows"], json::parse(R"([{"o":"other"}])"));
    const auto connected = connect("late");
    EXPECT_TRUE(connected.ok) << connected.value.dump();
    const auto disconnected_answer = call("disconnect", {{"connId", disconnected}});
    EXPECT_TRUE(disconnected_answer.ok) << disconnected_answer.value.dump();
    EXPECT_TRUE(testing::still_running(running)) << "the long statement ended before the other commands answered";
  }

  // Registration precedes the statement reaching the server; a cancel sent
  // before the function's sleep would stop it outright, so wait for the sleep.
  void wait_sleeping_on_server(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto seen = call("select_internal",
                             {{"connId", "other"},
                              {"query",
                               "SELECT 'yes' AS y FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND "
                               "position($1 in query) > 0 AND pid <> pg_backend_pid()"},
                              {"bindValues", json::array({marker})},
                              {"operationId", "watch"}});
      ASSERT_TRUE(seen.ok) << seen.value.dump();
      if (!seen.value["rows"].empty()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << marker << " never reached its sleep";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path result_file(const std::string& op) {
    return *db::query_result_file_path(app, op, db::QueryResultDir::Cache);
  }

  veltrane::testing::TempDir dir;
  commands::CommandDispatcher dispatcher{commands::default_services()};
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  std::shared_ptr<db::DbState> state;
};

// The function swallows every cancel (the command's and the one sent again
// when the dropped stream is closed) and sleeps on, so its statement outlives
// the cancel by seconds. Its whole loop lies inside the block that catches
// the cancel: the server acts on a cancel at its next check for one, and a
// cancel that lands between two sleeps was otherwise met outside the block.
TEST_F(StatementsHoldNoLock, AStatementThatSwallowsItsCancel) {
  for (const char* id : {"long", "other", "spare"}) ASSERT_TRUE(connect(id).ok) << id;
  ASSERT_TRUE(script("long",
                     "CREATE FUNCTION pg_temp.stubborn(s float8) RETURNS int LANGUAGE plpgsql AS $$ DECLARE "
                     "until timestamptz := clock_timestamp() + make_interval(secs => s); BEGIN LOOP BEGIN "
                     "WHILE clock_timestamp() < until LOOP PERFORM pg_sleep(0.05); END LOOP; RETURN 0; "
                     "EXCEPTION WHEN query_canceled THEN NULL; END; END LOOP; END $$")
                  .ok);
  auto running = start("select", select_args("long", "SELECT pg_temp.stubborn(4) AS s", "stubborn"));
  testing::wait_registered(*state, "stubborn");
  wait_sleeping_on_server("stubborn(4)");
  ASSERT_TRUE(call("cancel_db_operation", {{"operationId", "stubborn"}}).ok);
  expect_others_answered_while(running, "spare");

  const auto answer = running.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "operation_cancelled_by_user");
  EXPECT_FALSE(std::filesystem::exists(result_file("stubborn")));
  EXPECT_TRUE(call("select", select_args("long", "SELECT 'after' AS a", "after")).ok);
}

// A select waiting for a row another session holds; its own connection is
// disconnected meanwhile, and the cancel still stops it.
// Every tab's page reads go to the embedded connection's one client: a
// statement of the page's own there (an export, say) holds none of them back,
// on either road a page read takes.
TEST_F(StatementsHoldNoLock, PagesOfAKeptResultAreReadWhileAnEmbeddedStatementRuns) {
  // Never destroyed: detached disconnects may still reach it.
  static auto* worker = new database::DuckdbWorker(
      testing::worker_program(std::string(VELTRANE_BUNDLE_DIR) + "/resources/veltrane_python_bin/main"));
  database::set_duckdb_worker(worker);
  ASSERT_TRUE(connect("other").ok);
  ASSERT_TRUE(call("select", select_args("other", "SELECT generate_series(1, 100) AS n", "kept")).ok);
  const std::string file = result_file("kept").string();

  auto running = start("execute_batch", {{"connId", "embedded_duckdb"},
                                         {"query", "SELECT sum(hash(range)) FROM range(1000000000000)"},
                                         {"operationId", "embedded-long"}});
  testing::wait_registered(*state, "embedded-long");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // for the statement to reach the worker
  const json page_args = {{"connId", "embedded_duckdb"},
                          {"query", "SELECT count(*)::INT AS c, max(CAST(\"0\" AS INT)) AS m FROM read_parquet(?)"},
                          {"bindValues", json::array({file})}};
  struct Road {
    const char* command;
    bool persist;
  };
  for (const Road road : {Road{"select_internal", false}, Road{"select", false}}) {
    SCOPED_TRACE(road.command);
    json args = page_args;
    args["operationId"] = std::string("page-") + road.command;
    if (std::string(road.command) == "select") {
      args["persist"] = road.persist;
      args["dir"] = "Cache";
      args["noPreparedStatements"] = false;
    }
    auto page = start(road.command, args);
    ASSERT_EQ(page.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the page read waited for the embedded statement";
    const auto answer = page.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    if (std::string(road.command) == "select_internal") {
      EXPECT_EQ(answer.value["rows"], json::parse(R"([{"c":"100","m":"100"}])"));
    }
  }
  EXPECT_TRUE(testing::still_running(running)) << "the embedded statement ended before the page reads";
  ASSERT_TRUE(call("cancel_db_operation", {{"operationId", "embedded-long"}}).ok);
  const auto ended = running.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.value, "operation_cancelled_by_user");
  database::set_duckdb_worker(nullptr);
}

TEST_F(StatementsHoldNoLock, AStatementWaitingForARowLock) {
  for (const char* id : {"holder", "waiter", "other"}) ASSERT_TRUE(connect(id).ok) << id;
  const std::string table = "veltrane_row_lock_" + std::to_string(::getpid());
  ASSERT_TRUE(script("holder", "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                                   "(id int PRIMARY KEY); INSERT INTO " + table + " VALUES (1)")
                  .ok);
  ASSERT_TRUE(script("holder", "BEGIN; SELECT id FROM " + table + " WHERE id = 1 FOR UPDATE").ok);

  auto running = start("select", select_args("waiter", "SELECT id FROM " + table + " WHERE id = 1 FOR UPDATE", "wait"));
  testing::wait_registered(*state, "wait");
  expect_others_answered_while(running, "waiter");

  ASSERT_TRUE(call("cancel_db_operation", {{"operationId", "wait"}}).ok);
  const auto answer = running.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "operation_cancelled_by_user");
  EXPECT_FALSE(std::filesystem::exists(result_file("wait")));
  EXPECT_TRUE(script("holder", "ROLLBACK; DROP TABLE " + table).ok);
}

// Connecting a chDB pair again while a select runs on it checks its worker
// without waiting for the select, and holds back no other command.
TEST_F(StatementsHoldNoLock, AChdbSelectAndAConnectOfItsPair) {
  ASSERT_TRUE(connect_chdb("ch").ok);
  auto running = start("select", select_args("ch",
                                             "SELECT sleepEachRow(0.4) AS s FROM numbers(10) "
                                             "SETTINGS max_block_size = 1",
                                             "slow-ch"));
  testing::wait_registered(*state, "slow-ch");
  const auto again = connect_chdb("ch");
  EXPECT_TRUE(again.ok) << again.value.dump();
  const auto app_db = call("select_internal", {{"connId", "app_db"},
                                               {"query", "SELECT 'app' AS a"},
                                               {"bindValues", json::array()},
                                               {"operationId", "app-op"}});
  ASSERT_TRUE(app_db.ok) << app_db.value.dump();
  EXPECT_EQ(app_db.value["rows"], json::parse(R"([{"a":"app"}])"));
  EXPECT_TRUE(testing::still_running(running)) << "the connect waited for the select";

  const auto answer = running.get();
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  // The same worker serves the pair afterwards.
  EXPECT_TRUE(call("select", select_args("ch", "SELECT 1 AS one", "after-ch")).ok);
}

}  // namespace
}  // namespace veltrane
