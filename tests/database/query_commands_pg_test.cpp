// The query commands and the facade against the test PostgreSQL server:
// object rows with the driver's column facts, scripts, and cancel requests
// that stop a running statement before the answer.
#include <gtest/gtest.h>

#include "pg/pg_test_support.hpp"
#include "query_test_support.hpp"

namespace veltrane {
namespace {

using testing::outcome_text;
using testing::run;
using testing::start;
using Cell = std::optional<std::string>;

class PgQueryCommands : public testing::ServerQueryCommands {
 protected:
  PgQueryCommands() : ServerQueryCommands("pg") { open(database::DbClient(database::DbClient::Postgresql{pg})); }

  database::PostgresHandle pg =
      std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(pg::testing::must_connect_client());
};

TEST_F(PgQueryCommands, ObjectRowsWithTheDriversColumns) {
  auto r = select("SELECT 1 AS x, 2 AS x, NULL::text AS n, ''::text AS e, $1::text AS b", {Cell("bound")});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->columns.size(), 5u);
  EXPECT_EQ(r->columns[0], (database::ColumnInfo{"x", "int4", 23, false}));
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{{{"x", Cell("2")}, {"n", std::nullopt}, {"e", Cell("")}, {"b", Cell("bound")}}}));
}

TEST_F(PgQueryCommands, ScriptsRunWholeAndFailWithTheServersError) {
  expect_scripts_run_whole_and_fail_with_the_servers_error();
}

TEST_F(PgQueryCommands, CancelSendsACancelRequestAndTheClientStaysUsable) {
  expect_cancel_stops_the_statement("SELECT pg_sleep(60)");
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
      // A plain select runs wrapped in a COPY: the marker is inside its text.
      auto r = select("SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity WHERE query LIKE '%AS " +
                      marker + "%' AND pid <> pg_backend_pid()");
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
