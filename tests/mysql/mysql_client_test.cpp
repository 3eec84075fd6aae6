// The MySQL client against the test MariaDB server: batches of 1,024 rows,
// statements without rows, the cached connection id, bind-value refusals and
// the main/backup pair.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "arrow/array.hpp"
#include "database/batch_cells.hpp"
#include "mysql/mysql_test_support.hpp"

namespace veltrane::database {
namespace {

using Cell = std::optional<std::string>;
using mysql::testing::must_connect_client;
using mysql::testing::server_details;
using mysql::testing::server_password;
using veltrane::testing::batch_cells;

std::vector<int64_t> batch_sizes(const SelectBatches& result) {
  std::vector<int64_t> sizes;
  for (const auto& batch : result.batches) sizes.push_back(batch->num_rows());
  return sizes;
}

uint64_t questions(MysqlClient& client) {
  auto r = client.select("SHOW SESSION STATUS LIKE 'Questions'", {}, false);
  if (!r) throw std::runtime_error(r.error().display());
  return std::stoull(*batch_cells(*r).at(0).at(1));
}

TEST(MysqlClient, RowsComeInBatchesOf1024) {
  auto client = must_connect_client();
  auto r = client.select(
      "SELECT seq AS i, IF(seq % 2 = 0, NULL, CONCAT('v', seq)) AS v FROM seq_1_to_2500",
      {}, false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(batch_sizes(*r), (std::vector<int64_t>{1024, 1024, 452}));
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[1].name, "v");
  const auto rows = batch_cells(*r);
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_EQ(rows[0], (DbRow{Cell("1"), Cell("v1")}));
  EXPECT_EQ(rows[2499], (DbRow{Cell("2500"), Cell()}));
  const auto& schema = r->batches[0]->schema();
  EXPECT_EQ(schema->field(1).name, "v");
}

TEST(MysqlClient, StatementsWithoutRowsAndResultsWithoutRows) {
  auto client = must_connect_client();
  const std::string table = "veltrane_my_" + std::to_string(::getpid());
  ASSERT_TRUE(client.connection().batch_execute("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                                                "(x INT); INSERT INTO " + table + " VALUES (1), (2)"));
  auto update = client.select("UPDATE " + table + " SET x = x + 1", {}, false);
  ASSERT_TRUE(update) << update.error().display();
  EXPECT_TRUE(update->batches.empty());
  EXPECT_TRUE(update->columns.empty());
  auto none = client.select("SELECT x FROM " + table + " WHERE x > 100", {}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->batches.empty());
  EXPECT_EQ(none->columns, (std::vector<ColumnInfo>{{"x", std::nullopt, 3, false}}));
  auto after = client.select("SELECT x FROM " + table + " ORDER BY x", {}, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(batch_cells(*after), (std::vector<DbRow>{{Cell("2")}, {Cell("3")}}));
  // A script gives its last statement's rows.
  auto script = client.select("SET @a = 5; SELECT @a + 1 AS b", {}, true);
  ASSERT_TRUE(script) << script.error().display();
  EXPECT_EQ(batch_cells(*script), (std::vector<DbRow>{{Cell("6")}}));
  ASSERT_TRUE(client.connection().batch_execute("DROP TABLE " + table));
}

// What a streamed select handed its sink: the last columns' names, the
// batch sizes since the last restart and the rows before it, the restarts.
struct RecordingSink final : BatchSink {
  Result<void> on_columns(const std::vector<ColumnInfo>& given) override {
    columns.clear();
    for (const auto& column : given) columns.push_back(column.name);
    return ok();
  }
  Result<void> on_batch(arrow::RecordBatchPtr batch) override {
    sizes.push_back(batch->num_rows());
    return ok();
  }
  Result<void> on_restart() override {
    ++restarts;
    sizes.clear();
    return ok();
  }
  std::vector<std::string> columns;
  std::vector<int64_t> sizes;
  int restarts = 0;
};

// A script streams each statement's result in batches as the single
// statement does, and starts the sink over when another statement follows;
// a failure after rows were handed on ends it with the server's error.
TEST(MysqlClient, AScriptStreamsEachStatementsRows) {
  auto client = must_connect_client();
  // Row 3000's subquery gives two rows: the server fails mid-result.
  const std::string late_failure = "SELECT seq AS n, (SELECT s.seq FROM seq_1_to_2 s WHERE t.seq = 3000) AS x "
                                   "FROM seq_1_to_5000 t";
  const struct {
    std::string sql;
    bool script;
    std::vector<std::string> columns;
    std::vector<int64_t> sizes;
    int restarts;
    const char* error;
  } cases[] = {
      {"SELECT seq AS a FROM seq_1_to_3000; SET @a = 1; SELECT seq AS n, @a AS b FROM seq_1_to_2500", true, {"n", "b"},
       {1024, 1024, 452}, 2, ""},
      {"SELECT seq AS a FROM seq_1_to_1500; SET @a = 1", true, {}, {}, 1, ""},
      {"SELECT seq AS a FROM seq_1_to_2048", true, {"a"}, {1024, 1024}, 0, ""},
      {"SET @a = 1; " + late_failure, true, {"n", "x"}, {1024, 1024}, 1, "Subquery returns more than 1 row"},
      {late_failure, false, {"n", "x"}, {1024, 1024}, 0, "Subquery returns more than 1 row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingSink sink;
    auto streamed = client.select_stream(c.sql, {}, c.script, sink);
    EXPECT_EQ(streamed ? std::string() : streamed.error().display(), c.error);
    EXPECT_EQ(sink.columns, c.columns);
    EXPECT_EQ(sink.sizes, c.sizes);
    EXPECT_EQ(sink.restarts, c.restarts);
    auto after = client.select("SELECT 'after' AS a", {}, true);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(batch_cells(*after), (std::vector<DbRow>{{Cell("after")}}));
  }
}

// The batches hold each cell as the row road reads it (every cell rule,
// NULLs, the longest BIT and a cell of several MiB), a batch closes once
// its rows hold 8 MiB of text, and a cell that cannot be read ends the
// select mid-batch with the row's error.
TEST(MysqlClient, BatchesHoldTheCellsTheRowRoadReads) {
  auto client = must_connect_client();
  const std::string cells =
      "SELECT seq AS id, IF(seq % 3 = 0, NULL, seq * 1000000007) AS big, IF(seq % 3 = 1, NULL, seq / 7) AS q, "
      "CAST(seq % 2 AS UNSIGNED) = 1 AS flag, b'101' AS b3, IF(seq = 2, NULL, 0xFFFFFFFFFFFFFFFF + 0) AS u, "
      "CAST(0xFFFFFFFFFFFFFFFF AS BINARY(8)) AS raw, X'00FF' AS bytes, ST_GeomFromText('POINT(1 2)', 4326) AS g, "
      "IF(seq = 3, REPEAT('é', 4 << 20), CONCAT('text é ', seq)) AS t, DATE '2024-02-29' + INTERVAL seq DAY AS d "
      "FROM seq_1_to_5";
  auto batched = client.select(cells, {}, false);
  ASSERT_TRUE(batched) << batched.error().display();
  // Row 3's 8 MiB cell fills the first batch with the rows before it.
  EXPECT_EQ(batch_sizes(*batched), (std::vector<int64_t>{3, 2}));
  auto conn = mysql::testing::must_connect();
  EXPECT_EQ(batch_cells(*batched), mysql::testing::rows_of(conn.load(cells, {})));
  EXPECT_EQ(batch_cells(*batched).at(0).at(6), Cell("0xffffffffffffffff"));

  // Results unconverted: the latin1 byte 0xFF reaches the client as it is.
  ASSERT_TRUE(client.connection().batch_execute("SET character_set_results = NULL"));
  auto failed = client.select("SELECT seq, IF(seq = 1500, CONVERT(X'FF' USING latin1), 'x') AS t FROM seq_1_to_3000",
                              {}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "not valid utf-8");
  ASSERT_TRUE(client.connection().batch_execute("SET character_set_results = utf8mb4"));
  auto after = client.select("SELECT 'after' AS a", {}, false);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(batch_cells(*after), (std::vector<DbRow>{{Cell("after")}}));
}

TEST(MysqlClient, BindValuesAreRefusedOnBothPaths) {
  auto client = must_connect_client();
  auto script = client.select("SELECT ?", {Cell("1")}, true);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().display(), "bind_values must be empty when no_prepared_statements is true");
  auto single = client.select("SELECT ?", {Cell("1")}, false);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), Error::Kind::GenericError);
}

TEST(MysqlClient, TheConnectionIdIsAskedOnce) {
  auto client = must_connect_client();
  auto first = client.get_connection_id();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(*first);
  auto server = client.select("SELECT CONNECTION_ID()", {}, false);
  ASSERT_TRUE(server);
  EXPECT_EQ(batch_cells(*server).at(0).at(0), Cell(std::to_string(**first)));
  // Between two counts of the statements sent, a cached read adds none.
  const auto before = questions(client);
  auto again = client.get_connection_id();
  const auto after = questions(client);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(after - before, 1u);
}

TEST(MysqlClient, TheHolderOpensTwoConnectionsOrNone) {
  auto pair = MySqlConnectionHolder::open(server_details(), server_password(), false, 0);
  ASSERT_TRUE(pair) << pair.error().display();
  auto main_id = pair->main->blocking_lock()->get_connection_id();
  auto backup_id = pair->backup->blocking_lock()->get_connection_id();
  ASSERT_TRUE(main_id && backup_id);
  EXPECT_NE(**main_id, **backup_id);

  // A user allowed one connection: the backup fails and the main one is closed.
  auto admin = must_connect_client();
  const std::string user = "one_" + std::to_string(::getpid());
  ASSERT_TRUE(admin.connection().batch_execute("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'; CREATE USER '" +
                                               user + "'@'127.0.0.1' IDENTIFIED BY 'pw' WITH MAX_USER_CONNECTIONS 1"));
  auto details = server_details();
  details.user = user;
  details.database = "";
  auto refused = MySqlConnectionHolder::open(details, std::string("pw"), false, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::ConnectionError);
  EXPECT_NE(refused.error().display().find("max_user_connections"), std::string::npos) << refused.error().display();
  // The server frees the closed main connection's slot shortly after it quits.
  Result<MysqlClient> single = Error::generic("not tried");
  for (int i = 0; i < 50 && !single; ++i) {
    single = MysqlClient::connect(details, std::string("pw"), false, 0);
    if (!single) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(single) << single.error().display();
  ASSERT_TRUE(admin.connection().batch_execute("DROP USER '" + user + "'@'127.0.0.1'"));
}

}  // namespace
}  // namespace veltrane::database
