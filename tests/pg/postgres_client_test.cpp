// The PostgreSQL client against the real test server: batches, column
// information, values and cancelling.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "pg_test_support.hpp"

namespace veltrane::database {
namespace {

using pg::testing::all_rows;
using pg::testing::must_connect_client;
using Cell = std::optional<std::string>;

std::vector<int64_t> batch_sizes(const SelectBatches& result) {
  std::vector<int64_t> sizes;
  for (const auto& batch : result.batches) sizes.push_back(batch->num_rows());
  return sizes;
}

class PostgresClientTest : public ::testing::Test {
 protected:
  PostgresClient client = must_connect_client();

  SelectBatches must_select(const std::string& sql, DbRow binds, bool no_prepared) {
    auto result = client.select(sql, std::move(binds), no_prepared);
    if (!result) throw std::runtime_error("select failed: " + result.error().display());
    return std::move(*result);
  }
};

TEST_F(PostgresClientTest, BothPathsBatchTheRowsAsTheyArrive) {
  const std::string sql = "SELECT g AS n, 'row ' || g AS label FROM generate_series(1, $1::int) g";
  struct Case {
    int rows;
    bool no_prepared;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {2500, false, {1024, 1024, 452}}, {2500, true, {1024, 1024, 452}}, {1024, false, {1024}},
      {0, false, {}},                   {0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.no_prepared ? " one-shot" : " prepared"));
    // The one-shot path takes no bind values: the count goes into the text.
    auto result = c.no_prepared
                      ? must_select("SELECT g AS n, 'row ' || g AS label FROM generate_series(1, " +
                                        std::to_string(c.rows) + ") g",
                                    {Cell("ignored")}, true)
                      : must_select(sql, {Cell(std::to_string(c.rows))}, false);
    EXPECT_EQ(batch_sizes(result), c.sizes);
    ASSERT_EQ(result.columns.size(), 2u);
    EXPECT_EQ(result.columns[0], (ColumnInfo{"n", "int4", 23, false}));
    EXPECT_EQ(result.columns[1], (ColumnInfo{"label", "text", 25, false}));
    auto rows = all_rows(result);
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows));
    if (c.rows > 0) {
      EXPECT_EQ(rows.front(), (DbRow{Cell("1"), Cell("row 1")}));
      EXPECT_EQ(rows.back(), (DbRow{Cell(std::to_string(c.rows)), Cell("row " + std::to_string(c.rows))}));
    }
  }
}

TEST_F(PostgresClientTest, IntegerAndNullTextColumns) {
  for (bool no_prepared : {false, true}) {
    SCOPED_TRACE(no_prepared);
    auto result = must_select("SELECT 1 AS a, NULL::text AS b, ''::text AS c", {}, no_prepared);
    EXPECT_EQ(result.columns, (std::vector<ColumnInfo>{{"a", "int4", 23, false},
                                                       {"b", "text", 25, false},
                                                       {"c", "text", 25, false}}));
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell("1"), Cell(), Cell("")}}));
    const auto& b = static_cast<const arrow::StringArray&>(*result.batches.at(0)->column(1));
    const auto& c = static_cast<const arrow::StringArray&>(*result.batches.at(0)->column(2));
    EXPECT_TRUE(b.is_null(0));
    EXPECT_TRUE(c.is_valid(0));
  }
}

TEST_F(PostgresClientTest, BuiltInTypeNamesAndServerTextOutput) {
  struct Case {
    const char* expr;
    const char* type;
    uint64_t oid;
    const char* text;
  };
  const Case cases[] = {
      {"true", "bool", 16, "t"},
      {"'\\x00ff'::bytea", "bytea", 17, "\\x00ff"},
      {"9007199254740993::int8", "int8", 20, "9007199254740993"},
      {"2::int2", "int2", 21, "2"},
      {"'{\"a\": 1}'::json", "json", 114, "{\"a\": 1}"},
      {"1.5::float4", "float4", 700, "1.5"},
      {"0.1::float8", "float8", 701, "0.1"},
      {"'v'::varchar(3)", "varchar", 1043, "v"},
      {"'2024-02-29'::date", "date", 1082, "2024-02-29"},
      {"'2024-02-29 12:30:00'::timestamp", "timestamp", 1114, "2024-02-29 12:30:00"},
      // The session runs in UTC.
      {"'2024-02-29 12:30:00+02'::timestamptz", "timestamptz", 1184, "2024-02-29 10:30:00+00"},
      {"12.50::numeric", "numeric", 1700, "12.50"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "uuid", 2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"'{\"a\": 1}'::jsonb", "jsonb", 3802, "{\"a\": 1}"},
      {"ARRAY[1, NULL]::int4[]", "_int4", 1007, "{1,NULL}"},
      {"'a'::name", "name", 19, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto result = must_select(std::string("SELECT ") + c.expr + " AS v", {}, false);
    ASSERT_EQ(result.columns.size(), 1u);
    EXPECT_EQ(result.columns[0].type, c.type);
    EXPECT_EQ(result.columns[0].oid, c.oid);
    EXPECT_FALSE(result.columns[0].is_binary);
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell(c.text)}}));
  }
}

TEST_F(PostgresClientTest, UserTypesHaveAnOidButNoName) {
  ASSERT_TRUE(client.connection().batch_execute("CREATE TYPE pg_temp.mood AS ENUM ('happy', 'sad')"));
  auto oid_text = must_select("SELECT 'pg_temp.mood'::regtype::oid", {}, false);
  const uint64_t oid = std::stoull(*all_rows(oid_text).at(0).at(0));
  for (bool no_prepared : {false, true}) {
    auto result = must_select("SELECT 'sad'::pg_temp.mood AS m", {}, no_prepared);
    ASSERT_EQ(result.columns.size(), 1u);
    EXPECT_EQ(result.columns[0], (ColumnInfo{"m", std::nullopt, oid, false}));
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell("sad")}}));
  }
}

TEST_F(PostgresClientTest, BindValuesOnlyOnThePreparedPath) {
  auto prepared = must_select("SELECT $1::text AS a, $2::text AS b", {Cell("x"), Cell()}, false);
  EXPECT_EQ(all_rows(prepared), (std::vector<DbRow>{{Cell("x"), Cell()}}));
  auto one_shot = must_select("SELECT '$1' AS a", {Cell("x")}, true);
  EXPECT_EQ(all_rows(one_shot), (std::vector<DbRow>{{Cell("$1")}}));
  auto several = must_select("SELECT 1 AS a; SELECT 2 AS b", {}, true);
  EXPECT_EQ(several.columns.at(0).name, "b");
  EXPECT_EQ(all_rows(several), (std::vector<DbRow>{{Cell("2")}}));
}

// A script's rows are its last statement's, whatever came before them.
TEST_F(PostgresClientTest, AScriptGivesItsLastStatementsRows) {
  const struct {
    const char* name;
    std::string sql;
    std::vector<std::string> columns;
    std::vector<int64_t> sizes;
  } cases[] = {
      {"many rows, then few", "SELECT g AS a FROM generate_series(1, 3000) g; SELECT 'x' AS b, 'y' AS c", {"b", "c"}, {1}},
      {"a setting, then many rows", "SET application_name = 'script'; SELECT g AS n FROM generate_series(1, 2500) g",
       {"n"}, {1024, 1024, 452}},
      {"rows, then a command", "SELECT g AS a FROM generate_series(1, 1500) g; SET application_name = 'after'", {}, {}},
      {"rows, then none", "SELECT 1 AS a; SELECT 2 AS z WHERE false", {"z"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = must_select(c.sql, {}, true);
    std::vector<std::string> names;
    for (const auto& column : result.columns) names.push_back(column.name);
    EXPECT_EQ(names, c.columns);
    EXPECT_EQ(batch_sizes(result), c.sizes);
  }
  // A failing statement after rows fails the script; the connection is idle.
  auto late = client.select("SELECT g FROM generate_series(1, 3000) g; SELECT 1/0", {}, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "division by zero");
  auto bad_row = client.select("SELECT 1; SELECT CASE WHEN g = 2000 THEN 1/0 END FROM generate_series(1, 3000) g", {},
                               true);
  ASSERT_FALSE(bad_row);
  EXPECT_EQ(bad_row.error().display(), "division by zero");
  EXPECT_EQ(all_rows(must_select("SELECT 3", {}, true)), (std::vector<DbRow>{{Cell("3")}}));
}

TEST_F(PostgresClientTest, FailuresAreDbErrorsAndTheClientStaysUsable) {
  for (bool no_prepared : {false, true}) {
    auto failed = client.select("SELECT 1/0", {}, no_prepared);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::DbError);
    EXPECT_EQ(failed.error().display(), "division by zero");
    EXPECT_EQ(all_rows(must_select("SELECT 3", {}, no_prepared)), (std::vector<DbRow>{{Cell("3")}}));
  }
  // A failure after rows were produced keeps none of them.
  auto late = client.select("SELECT 10 / (2000 - g) FROM generate_series(1, 3000) g", {}, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "division by zero");
}

TEST_F(PostgresClientTest, NonUtf8CellsAreRefused) {
  // The server then sends é as the single byte 0xE9.
  ASSERT_TRUE(client.connection().batch_execute("SET client_encoding TO 'LATIN1'"));
  auto prepared = client.select("SELECT chr(233)", {}, false);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), "Error reading column.");
  auto one_shot = client.select("SELECT 'a', chr(233)", {}, true);
  ASSERT_FALSE(one_shot);
  EXPECT_EQ(one_shot.error().display(), "Error reading UTF-8 string at row 0, col 1.");
  // Rows count from the statement's first, across batches.
  auto later = client.select("SELECT 1; SELECT CASE WHEN g = 1500 THEN chr(233) END FROM generate_series(0, 2000) g",
                             {}, true);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), "Error reading UTF-8 string at row 1500, col 0.");
}

TEST_F(PostgresClientTest, CancelStopsARunningSleep) {
  const std::string sql = "SELECT pg_sleep(60) -- veltrane cancel test";
  auto handle = client.pg_get_cancel();
  ASSERT_TRUE(handle) << handle.error().display();

  std::optional<Result<SelectBatches>> outcome;
  const auto started = std::chrono::steady_clock::now();
  std::thread worker([&] { outcome.emplace(client.select(sql, {}, false)); });

  // Cancel only once the statement runs, else the server has nothing to stop.
  auto watcher = must_connect_client();
  for (int i = 0; i < 500; ++i) {
    auto active = watcher.select("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = $1",
                                 {Cell(sql)}, false);
    ASSERT_TRUE(active);
    if (all_rows(*active).at(0).at(0) == Cell("1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto sent = PostgresClient::finish_query(std::move(handle), true);
  EXPECT_TRUE(sent) << sent.error().display();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), Error::Kind::DbError);
  EXPECT_EQ(outcome->error().display(), "canceling statement due to user request");
  EXPECT_EQ(all_rows(must_select("SELECT 4", {}, false)), (std::vector<DbRow>{{Cell("4")}}));
}

TEST_F(PostgresClientTest, FinishQueryWithoutHandleOrFlag) {
  EXPECT_TRUE(PostgresClient::finish_query(Result<pg::CancelHandle>(Error::generic("no handle")), true));
  auto handle = client.pg_get_cancel();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(PostgresClient::finish_query(std::move(handle), false));
}

TEST(PostgresClientConnect, TunnelPortReplacesHostAndPort) {
  auto details = pg::testing::server_details();
  const uint16_t port = details.port;
  details.host = "unreachable.invalid";
  details.port = 1;
  auto client = PostgresClient::connect(details, std::nullopt, std::nullopt, port);
  ASSERT_TRUE(client) << client.error().display();
  auto result = client->select("SELECT inet_server_addr()::text", {}, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(all_rows(*result), (std::vector<DbRow>{{Cell("127.0.0.1/32")}}));

  auto direct = PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), Error::Kind::ConnectionError);
}

}  // namespace
}  // namespace veltrane::database
