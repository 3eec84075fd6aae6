// The query commands and the facade against the test PostgreSQL server:
// object rows with the driver's column facts, scripts, and cancel requests
// that stop a running statement before the answer.
#include <gtest/gtest.h>

#include "pg/pg_test_support.hpp"
#include "query_test_support.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using testing::outcome_text;
using testing::run;
using testing::start;
using Cell = std::optional<std::string>;

class PgQueryCommands : public ::testing::Test {
 protected:
  PgQueryCommands() {
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    state = testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
    pg = std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(pg::testing::must_connect_client());
    testing::add_connection(state, "pg", database::DbClient(database::DbClient::Postgresql{pg}));
  }
  Result<db::QueryResultInternal> select(const std::string& sql, database::DbRow binds = {}) {
    return run(db::select_internal(state, "pg", sql, std::move(binds), "op", std::nullopt));
  }
  std::string cancel(const std::string& op) { return outcome_text(run(db::cancel_db_operation(state, op))); }

  veltrane::testing::TempDir dir;
  db::DbState state;
  database::PostgresHandle pg;
};

TEST_F(PgQueryCommands, ObjectRowsWithTheDriversColumns) {
  auto r = select("SELECT 1 AS x, 2 AS x, NULL::text AS n, ''::text AS e, $1::text AS b", {Cell("bound")});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->columns.size(), 5u);
  EXPECT_EQ(r->columns[0], (database::ColumnInfo{"x", "int4", 23, false}));
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{{{"x", Cell("2")}, {"n", std::nullopt}, {"e", Cell("")}, {"b", Cell("bound")}}}));
}

TEST_F(PgQueryCommands, ScriptsRunWholeAndFailWithTheServersError) {
  const std::string table = "veltrane_q_" + std::to_string(::getpid());
  ASSERT_EQ(outcome_text(run(db::execute_batch(state, "pg",
                                               "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                                                   "(x int); INSERT INTO " + table + " VALUES (1), (2);",
                                               "op", std::nullopt))),
            "ok");
  auto r = select("SELECT count(*) AS n FROM " + table);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows.at(0).at("n"), Cell("2"));
  const auto failed = run(db::execute_batch(state, "pg", "SELECT * FROM veltrane_no_such_table", "op", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::DbError);
  EXPECT_NE(failed.error().display().find("veltrane_no_such_table"), std::string::npos) << failed.error().display();
  (void)run(db::execute_batch(state, "pg", "DROP TABLE " + table, "op", std::nullopt));
}

TEST_F(PgQueryCommands, CancelSendsACancelRequestAndTheClientStaysUsable) {
  for (const bool as_script : {false, true}) {
    SCOPED_TRACE(as_script ? "execute_batch" : "select_internal");
    const std::string sleep = "SELECT pg_sleep(60)";
    auto running = as_script ? start(db::execute_batch(state, "pg", sleep, "long", std::nullopt))
                             : start(db::select_internal(state, "pg", sleep, {}, "long", std::nullopt));
    testing::wait_registered(state, "long");
    EXPECT_EQ(cancel("long"), "ok");
    EXPECT_EQ(running.get(), "operation_cancelled_by_user");
    // The statement has ended on the server: the next one runs at once.
    auto after = select("SELECT 'after' AS a");
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->rows.at(0).at("a"), Cell("after"));
  }
}

// A backend killed mid-query, over a plain and a TLS connection (whose
// driver texts differ): the page is told "connection lost" either way.
TEST_F(PgQueryCommands, AKilledBackendIsALostConnection) {
  for (const char* mode : {"disable", "require"}) {
    SCOPED_TRACE(mode);
    auto details = pg::testing::server_details();
    details.sslmode = mode;
    auto client = database::PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(client) << client.error().display();
    const std::string id = std::string("killed_") + mode;
    testing::add_connection(state, id,
                            database::DbClient(database::DbClient::Postgresql{
                                std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(std::move(*client))}));
    const std::string marker = "veltrane_killed_" + std::to_string(::getpid()) + "_" + mode;
    auto running = start(db::select_internal(state, id, "SELECT pg_sleep(60) AS " + marker, {}, "long", std::nullopt));
    testing::wait_registered(state, "long");
    std::string killed = "0";
    for (int i = 0; i < 100 && killed == "0"; ++i) {
      auto r = select("SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity WHERE query LIKE '%AS " +
                      marker + "' AND pid <> pg_backend_pid()");
      ASSERT_TRUE(r) << r.error().display();
      killed = r->rows.at(0).at("n").value_or("0");
      if (killed == "0") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(killed, "1");
    EXPECT_EQ(running.get(), "connection lost");
  }
}

TEST_F(PgQueryCommands, ATokenFiredBeforeTheStartSendsNothing) {
  const database::DbClient client(database::DbClient::Postgresql{pg});
  runtime::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(outcome_text(run(client.execute_batch("SELECT pg_sleep(60)", fired))), "operation_cancelled_by_user");
  EXPECT_EQ(outcome_text(run(client.select_as_record_batches("SELECT 1", {}, false, fired))),
            "operation_cancelled_by_user");
  EXPECT_TRUE(select("SELECT 1 AS one"));
}

}  // namespace
}  // namespace veltrane
