// The select command while its result streams: through the test PostgreSQL
// server (prepared and one-shot), SQLite and chDB (its worker's reply read as
// it arrives), a result larger than one row group lands whole and in order in
// several row groups with one event; an error after the first batches is the
// answer, with no event and no file; a cancel while rows are being written
// stops the statement and removes the half-written file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "arrow/duckdb_oracle.hpp"
#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "database/result_paths.hpp"
#include "pg/pg_test_support.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/result_file_begun.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;
using testing::run;
using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

class StreamedSelect : public ::testing::Test {
 protected:
  StreamedSelect() {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    fs::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    auto lite = database::SqliteClient::connect((dir.path() / "data.db").string(), std::nullopt);
    state = testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
    testing::add_connection(state, "pg",
                            database::DbClient(database::DbClient::Postgresql{
                                std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(
                                    pg::testing::must_connect_client())}));
    testing::add_connection(state, "sqlite",
                            database::DbClient(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(
                                std::move(*lite))));
    auto chdb = run(database::ChdbClient::connect((dir.path() / "chdb").string(), std::nullopt,
                                                  runtime::CancellationToken(),
                                                  database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    if (!chdb) throw std::runtime_error(chdb.error().display());
    testing::add_connection(state, "ch",
                            database::DbClient(database::DbClient::Chdb::of(std::move(*chdb))));
  }

  runtime::awaitable<Result<void>> select(const std::string& conn, const std::string& sql, const std::string& op,
                                          bool one_shot = false) {
    return db::select(app, state, conn, sql, {}, op, std::nullopt, true, db::QueryResultDir::Cache, one_shot);
  }
  fs::path file(const std::string& op) { return db::query_result_dir(app, db::QueryResultDir::Cache) / op; }
  size_t events() {
    std::lock_guard lock(backend->mutex);
    return backend->events.size();
  }

  veltrane::testing::TempDir dir{"streamed-select"};
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  db::DbState state;
  veltrane::testing::DuckDbOracle duck;
};

// 130,000 rows: more than one row group of a result file.
constexpr int kRows = 130'000;

TEST_F(StreamedSelect, AResultLargerThanARowGroupArrivesWholeAndInOrder) {
  const std::string pg_sql = "SELECT g::text AS n, md5(g::text) AS h, NULLIF(g % 7, 0)::text AS z FROM "
                             "generate_series(1, " + std::to_string(kRows) + ") g";
  const struct {
    const char* conn;
    std::string sql;
    bool one_shot = false;
  } cases[] = {
      {"pg", pg_sql},
      // A script's result is its last statement's: the first one's file and
      // rows are dropped when the second begins.
      {"pg", "SELECT 'earlier' AS n, g::text AS h FROM generate_series(1, " + std::to_string(kRows) + ") g; " + pg_sql,
       true},
      {"sqlite", "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < " + std::to_string(kRows) +
                     ") SELECT CAST(g AS TEXT) AS n, hex(randomblob(16)) AS h, CAST(NULLIF(g % 7, 0) AS TEXT) AS z "
                     "FROM s"},
      {"ch", "SELECT toString(number + 1) AS n, hex(MD5(toString(number))) AS h, "
             "if((number + 1) % 7 = 0, NULL, toString((number + 1) % 7)) AS z FROM numbers(" +
                 std::to_string(kRows) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conn) + (c.one_shot ? " one-shot" : ""));
    const std::string op = std::string("big_") + c.conn + (c.one_shot ? "_script" : "");
    backend->events.clear();
    ASSERT_EQ(outcome_text(run(select(c.conn, c.sql, op, c.one_shot))), "ok");
    ASSERT_EQ(events(), 1u);
    const auto& payload = backend->events[0].second;
    EXPECT_EQ(payload["total_rows"], kRows);
    EXPECT_EQ(payload["rows_to"], 1000);
    EXPECT_EQ(payload["rows"][0][0], "1");
    EXPECT_EQ(payload["rows"][999][0], "1000");
    EXPECT_TRUE(payload["rows"][6][2].is_null());

    const auto path = veltrane::testing::DuckDbOracle::literal(file(op).string());
    // Every row, in result order, nulls kept.
    EXPECT_EQ(duck.query("SELECT count(*), count(\"2\"), count(*) FILTER (WHERE \"0\"::BIGINT <> file_row_number + 1) "
                         "FROM read_parquet(" + path + ", file_row_number = true)"),
              (Rows{{std::to_string(kRows), std::to_string(kRows - kRows / 7), "0"}}));
    EXPECT_EQ(duck.query("SELECT count(DISTINCT row_group_id) > 1 FROM parquet_metadata(" + path + ")"),
              (Rows{{"true"}}));
  }
}

TEST_F(StreamedSelect, AnErrorAfterTheFirstBatchesIsTheAnswerWithoutEventOrFile) {
  const struct {
    const char* conn;
    const char* sql;
    const char* error_part;
    bool one_shot = false;
  } cases[] = {
      {"pg", "SELECT (10 / (3000 - g))::text FROM generate_series(1, 5000) g", "division by zero"},
      {"pg", "SELECT 1; SELECT (10 / (3000 - g))::text FROM generate_series(1, 5000) g", "division by zero", true},
      // abs() of the smallest integer overflows, at row 3,000.
      {"sqlite",
       "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 5000) "
       "SELECT abs(-9223372036854775807 - (g = 3000)) FROM s",
       "integer overflow"},
      {"ch", "SELECT toString(throwIf(number = 4000, 'stopped at 4000')) FROM numbers(5000)", "stopped at 4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conn) + (c.one_shot ? " one-shot" : ""));
    const std::string op = std::string("failing_") + c.conn + (c.one_shot ? "_script" : "");
    backend->events.clear();
    const auto answer = outcome_text(run(select(c.conn, c.sql, op, c.one_shot)));
    EXPECT_NE(answer.find(c.error_part), std::string::npos) << answer;
    EXPECT_EQ(events(), 0u);
    EXPECT_FALSE(fs::exists(file(op)));
    // The connection is idle and usable again.
    ASSERT_EQ(outcome_text(run(select(c.conn, "SELECT 1", op + "_after"))), "ok");
  }
}

TEST_F(StreamedSelect, ACancelWhileRowsAreWrittenStopsTheStatementAndRemovesTheFile) {
  const struct {
    const char* conn;
    const char* sql;
    bool one_shot;
  } cases[] = {
      // Rows without end, streamed from the target list.
      {"pg", "SELECT g::text FROM (SELECT generate_series(1, 1000000000) g) s", false},
      {"pg", "SELECT g::text FROM (SELECT generate_series(1, 1000000000) g) s", true},
      // The engine's whole output, still arriving from the worker when the
      // cancel comes.
      {"ch", "SELECT toString(number) AS n, repeat('x', 40) AS x FROM numbers(1500000)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.conn) + (c.one_shot ? " one-shot" : ""));
    backend->events.clear();
    const std::string op = std::string("endless_") + c.conn + (c.one_shot ? "_script" : "");
    auto running = testing::start(select(c.conn, c.sql, op, c.one_shot));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!testing::result_file_begun(file(op))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no result file was started";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(outcome_text(run(db::cancel_db_operation(state, op))), "ok");
    EXPECT_EQ(running.get(), "operation_cancelled_by_user");
    EXPECT_FALSE(testing::result_file_left(file(op)));
    EXPECT_EQ(events(), 0u);
    // The statement has ended (chDB: its reply has been read and dropped):
    // the next one runs.
    ASSERT_EQ(outcome_text(run(select(c.conn, "SELECT 'after'", op + "_after", c.one_shot))), "ok");
    EXPECT_EQ(events(), 1u);
    EXPECT_FALSE(testing::result_file_left(file(op)));
  }
}

// A script given up in its first statement (a cell that is not UTF-8, the
// session switched to LATIN1 by the user) while the server has gone on to a
// later COPY, out or in: the COPY is ended, the answer is the cell's error,
// and the connection is idle for the next select. The first statement's
// rows reach the client only with the server's first flush, which the COPY
// brings, so the server is always in the COPY by then.
TEST_F(StreamedSelect, AScriptGivenUpBeforeALaterCopyLeavesTheConnectionIdle) {
  commands::CommandDispatcher dispatcher{commands::default_services()};
  app.manage(std::make_shared<db::DbState>(state));
  const auto console = [&](const std::string& op, const std::string& sql) {
    return commands::testing::call(dispatcher, app, "select",
                                   {{"connId", "pg"},
                                    {"query", sql},
                                    {"bindValues", nlohmann::json::array()},
                                    {"operationId", op},
                                    {"persist", true},
                                    {"dir", "Cache"},
                                    {"noPreparedStatements", true}});
  };
  ASSERT_TRUE(console("setup", "SET client_encoding TO 'LATIN1'; CREATE TEMP TABLE copy_in(x int)").ok);
  const struct {
    const char* name;
    const char* copy;
  } cases[] = {
      {"copy_out", "COPY (SELECT generate_series(1, 5000000)) TO STDOUT"},
      {"copy_in", "COPY pg_temp.copy_in FROM STDIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = console(c.name, std::string("SELECT chr(233); ") + c.copy);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Error reading UTF-8 string at row 0, col 0.");
    const auto after = console(std::string(c.name) + "_after", "SELECT 'after'");
    ASSERT_TRUE(after.ok) << after.value.dump();
  }
}

}  // namespace
}  // namespace veltrane
