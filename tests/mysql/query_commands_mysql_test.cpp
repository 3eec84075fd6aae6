// The query commands and the facade against the test MariaDB server: object
// rows, scripts, KILL QUERY from the backup connection on cancel, a result
// file read back by DuckDB, and the mysql_escape_string command.
#include <stdlib.h>

#include "arrow/duckdb_oracle.hpp"
#include "commands/driver_service.hpp"
#include "commands/test_app.hpp"
#include "database/query_test_support.hpp"
#include "database/result_paths.hpp"
#include "mysql/mysql_test_support.hpp"

namespace veltrane {
namespace {

using testing::outcome_text;
using testing::run;
using Cell = std::optional<std::string>;

class MysqlQueryCommands : public testing::ServerQueryCommands {
 protected:
  MysqlQueryCommands() : ServerQueryCommands("my", "mysql-query") {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
    auto pair = database::MySqlConnectionHolder::open(mysql::testing::server_details(),
                                                      mysql::testing::server_password(), false, 0);
    if (!pair) throw std::runtime_error("connect failed: " + pair.error().display());
    clients = database::DbClient::Mysql{pair->main, pair->backup};
    open(database::DbClient(clients));
  }
  Result<std::string> escape(const std::string& id, const std::string& text,
                             std::optional<std::string> client = std::nullopt) {
    commands::DbDriverService drivers;
    return run(drivers.mysql_escape_string(app, state, id, std::move(client), text));
  }

  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  database::DbClient::Mysql clients;
};

TEST_F(MysqlQueryCommands, ObjectRows) {
  auto r = select("SELECT 1 AS x, NULL AS n, 'é' AS s");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{{{"x", Cell("1")}, {"n", std::nullopt}, {"s", Cell("é")}}}));
}

TEST_F(MysqlQueryCommands, ScriptsRunWholeAndFailWithTheServersError) {
  expect_scripts_run_whole_and_fail_with_the_servers_error();
}

// KILL QUERY from the backup connection: the main one stays free.
TEST_F(MysqlQueryCommands, CancelKillsTheQueryFromTheBackupConnection) {
  expect_cancel_stops_the_statement("SELECT SLEEP(10)");
}

TEST_F(MysqlQueryCommands, ATokenFiredBeforeTheStartSendsNothing) {
  const database::DbClient client(clients);
  runtime::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(outcome_text(run(client.execute_batch("SET @never = 1", fired))), "operation_cancelled_by_user");
  auto r = select("SELECT @never AS v");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows.at(0).at("v"), std::nullopt);
}

TEST_F(MysqlQueryCommands, AKeptResultFileReadsBackInDuckdb) {
  const std::string query =
      "SELECT seq AS id, IF(seq % 3 = 0, NULL, CONCAT('v', seq)) AS v, ST_GeomFromText('POINT(1 2)', 4326) AS g "
      "FROM seq_1_to_1500";
  auto selecting = db::select(app, state, "my", query, {}, "mysql_kept", std::nullopt, true,
                              db::QueryResultDir::Cache, false);
  ASSERT_EQ(outcome_text(run(std::move(selecting))), "ok");
  ASSERT_FALSE(backend->events.empty());
  EXPECT_EQ(backend->events[0].first, "mysql_kept");
  const auto path = db::query_result_dir(app, db::QueryResultDir::Cache) / "mysql_kept";
  testing::DuckDbOracle duck;
  const auto source = "read_parquet(" + testing::DuckDbOracle::literal(path.string()) + ")";
  // The file names its columns by position.
  EXPECT_EQ(duck.query("SELECT COUNT(*), COUNT(\"1\"), MIN(\"2\"), MAX(\"2\") FROM " + source),
            (testing::Rows{{Cell("1500"), Cell("1000"), Cell("POINT(1 2)"), Cell("POINT(1 2)")}}));
  EXPECT_EQ(duck.query("SELECT \"0\", \"1\" FROM " + source + " WHERE \"0\" IN ('1', '3', '1500') ORDER BY 1"),
            (testing::Rows{{Cell("1"), Cell("v1")}, {Cell("1500"), Cell()}, {Cell("3"), Cell()}}));
}

// The console's select of a script, cancelled while its last statement's
// rows are arriving: the server stops it, no result reaches the page, and
// the connection serves the next select at once.
TEST_F(MysqlQueryCommands, CancellingAScriptMidStreamStopsIt) {
  const std::string script =
      "SET @veltrane_mid = 1; SELECT seq AS n, IF(seq = 3000, SLEEP(20), 0) AS z FROM seq_1_to_5000";
  const auto started = std::chrono::steady_clock::now();
  auto running = testing::start(
      db::select(app, state, "my", script, {}, "mid", std::nullopt, true, db::QueryResultDir::Cache, true));
  testing::wait_registered(state, "mid");
  EXPECT_EQ(cancel("mid"), "ok");
  EXPECT_EQ(running.get(), "operation_cancelled_by_user");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(backend->events.empty());
  auto after = select("SELECT 'after' AS a");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->rows.at(0).at("a"), Cell("after"));
}

TEST_F(MysqlQueryCommands, EscapeStringCommand) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "it\\'s"}, {"a\\b", "a\\\\b"}, {"", ""}, {"say \"hi\"", "say \\\"hi\\\""}};
  for (const auto& [text, escaped] : cases) {
    auto r = escape("my", text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, escaped);
  }
  // Opened only under a client id: the command asks for the client without one.
  state.connection_manager->blocking_write()->insert(database::ConnectionKey{"my_client", std::string("c1")},
                                                     database::Connection{database::DbClient(clients), {}});
  auto by_client = escape("my_client", "x");
  ASSERT_FALSE(by_client);
  EXPECT_EQ(by_client.error().display(), "client None for database my_client not loaded");
  EXPECT_EQ(outcome_text(escape("my_client", "x", "c1")), "ok");
}

// Each session escapes for its own sql_mode: a client under an id whose
// session reads no backslash escapes doubles the quote, the default client
// beside it still escapes with backslashes, and the other way round.
TEST_F(MysqlQueryCommands, EscapeStringFollowsTheSessionOfTheClientAsked) {
  auto pair = database::MySqlConnectionHolder::open(mysql::testing::server_details(),
                                                    mysql::testing::server_password(), false, 0);
  ASSERT_TRUE(pair) << pair.error().display();
  state.connection_manager->blocking_write()->insert(
      database::ConnectionKey{"my", std::string("tab")},
      database::Connection{database::DbClient(database::DbClient::Mysql{pair->main, pair->backup}), {}});
  auto mode = [&](const std::optional<std::string>& client, const std::string& sql_mode) {
    ASSERT_EQ(outcome_text(run(db::execute_batch(state, conn_id, "SET SESSION sql_mode = '" + sql_mode + "'", "op",
                                                 client))),
              "ok");
  };
  struct Case {
    std::string main_mode, tab_mode;
  };
  for (const Case& c : {Case{"", "NO_BACKSLASH_ESCAPES"}, Case{"NO_BACKSLASH_ESCAPES", ""},
                        Case{"NO_BACKSLASH_ESCAPES", "NO_BACKSLASH_ESCAPES"}, Case{"", ""}}) {
    SCOPED_TRACE("main '" + c.main_mode + "', tab '" + c.tab_mode + "'");
    mode(std::nullopt, c.main_mode);
    mode("tab", c.tab_mode);
    const auto expected = [](const std::string& m) { return m.empty() ? "it\\'s \\\\" : "it''s \\"; };
    EXPECT_EQ(escape("my", "it's \\").value_or("failed"), expected(c.main_mode));
    EXPECT_EQ(escape("my", "it's \\", "tab").value_or("failed"), expected(c.tab_mode));
  }
}

}  // namespace
}  // namespace veltrane
