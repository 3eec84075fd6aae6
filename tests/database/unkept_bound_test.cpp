// Results held whole, on every engine through its real service: a
// `select_internal` answer and a `select` result without a file stop
// holding rows past their bound and fail with a text that says the
// statement ran; a script's rows are dropped as they come, so it succeeds
// whatever their size; the connection serves on. A data-changing statement
// whose rows are too large has taken effect, as the text says.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/test_app.hpp"
#include "database/duckdb_client.hpp"
#include "database/result_paths.hpp"
#include "mysql/mysql_test_support.hpp"
#include "pg/pg_test_support.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;
using testing::run;

// Compared as a whole string, so a change of wording or of the bound has to be made here too. A
// select without a file answers with this text plus one more sentence, which the tests append
// where they expect it.
const std::string kTooLarge =
    "The statement ran, but its rows are too large to show: their cells hold more than 256 MiB of text.";

// Holds one DbState with a connection per engine, under the ids "pg", "my", "sqlite", "ch" and
// "duck" that the case tables name. GoogleTest builds a fresh fixture for each test, so tables
// made in one test are not there in the next.
class UnkeptBound : public ::testing::Test {
 protected:
  // Failures to connect are thrown because GoogleTest's fatal assertions cannot be used in a
  // constructor. The XDG variables are set before a result directory is asked for, so that paths
  // taken from them fall inside the temporary directory.
  UnkeptBound() {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    fs::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
    // Two separate SQLite files: app.db goes into the state's connection manager, while data.db is
    // the database the "sqlite" cases run on, so their tables stay out of app.db.
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    auto lite = database::SqliteClient::connect((dir.path() / "data.db").string(), std::nullopt);
    state = testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
    // One client serves all commands on "pg". The second test relies on that: its TEMP table
    // exists only in the session that created it, and later commands must find it there.
    testing::add_connection(state, "pg",
                            database::DbClient(database::DbClient::Postgresql{
                                std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(
                                    pg::testing::must_connect_client())}));
    auto pair = database::MySqlConnectionHolder::open(mysql::testing::server_details(),
                                                      mysql::testing::server_password(), false, 0);
    if (!pair) throw std::runtime_error("connect failed: " + pair.error().display());
    testing::add_connection(state, "my", database::DbClient(database::DbClient::Mysql{pair->main, pair->backup}));
    testing::add_connection(state, "sqlite",
                            database::DbClient(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(
                                std::move(*lite))));
    auto chdb = run(database::ChdbClient::connect((dir.path() / "chdb").string(), std::nullopt,
                                                  runtime::CancellationToken(),
                                                  database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    if (!chdb) throw std::runtime_error(chdb.error().display());
    testing::add_connection(state, "ch", database::DbClient(database::DbClient::Chdb::of(std::move(*chdb))));
    // Installed before connect_in_memory, so the worker is in place when the connection is opened.
    database::set_duckdb_worker(&duckdb_worker);
    auto duck = run(database::DuckDbClient::connect_in_memory("duck", std::nullopt, std::nullopt,
                                                              runtime::CancellationToken()));
    if (!duck) throw std::runtime_error(duck.error().display());
    testing::add_connection(state, "duck",
                            database::DbClient(database::DbClient::Duckdb{
                                std::make_shared<runtime::AsyncMutex<database::DuckDbClient>>(std::move(*duck))}));
  }
  // Takes back the global pointer before the members are destroyed, so that a later test does not
  // pick up this fixture's worker. The worker object itself lives on.
  ~UnkeptBound() override { database::set_duckdb_worker(nullptr); }

  // The operation id can be the same for each call because run blocks until the command has ended,
  // so two of them never overlap.
  std::string select_internal(const std::string& conn, const std::string& sql) {
    return outcome_text(run(db::select_internal(state, conn, sql, {}, "op", std::nullopt)));
  }
  // The first `false` is the persist flag, which makes this a select without a result file; the
  // last one leaves one-shot mode off.
  std::string select_unkept(const std::string& conn, const std::string& sql, const std::string& op) {
    return outcome_text(
        run(db::select(app, state, conn, sql, {}, op, std::nullopt, false, db::QueryResultDir::Cache, false)));
  }
  size_t events() {
    std::lock_guard lock(backend->mutex);
    return backend->events.size();
  }

  // The bundle's Python worker; never destroyed, since detached
  // disconnects may still reach it.
  static python_manager::PythonManager::Options worker_options() {
    python_manager::PythonManager::Options o;
    o.program = [] { return Result<std::string>(std::string(VELTRANE_BUNDLE_DIR) + "/resources/veltrane_python_bin/main"); };
    return o;
  }
  // A reference to a heap object, so destroying the fixture does not delete it; each test leaves
  // one worker behind. Its initializer runs before the constructor's body, which passes its
  // address on.
  database::DuckdbWorker& duckdb_worker = *new database::DuckdbWorker(worker_options());
  veltrane::testing::TempDir dir{"unkept-bound"};
  // Must stay declared above `app`, which is initialized from it.
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  db::DbState state;
};

// 300 rows of cells of about 1 MB: past the bound of 256 MiB.
TEST_F(UnkeptBound, ATooLargeResultIsRefusedAndTheConnectionServesOn) {
  // The smallest case is 300 x 1,000,000 = 300,000,000 bytes, against a bound of 256 x 1,048,576 =
  // 268,435,456. In SQLite, hex() writes two digits per byte, so a blob of 524,288 bytes becomes a
  // cell of 1,048,576 characters. The seq_1_to_300 table comes from MariaDB's Sequence engine,
  // which the server behind "my" has to offer.
  const struct {
    const char* conn;
    std::string sql;
    bool unkept_select = true;  // DuckDB's select always has its worker write a file
  } cases[] = {
      {"pg", "SELECT repeat('x', 1048576) AS c FROM generate_series(1, 300)"},
      {"my", "SELECT REPEAT('x', 1048576) AS c FROM seq_1_to_300"},
      {"sqlite",
       "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 300) "
       "SELECT hex(zeroblob(524288)) AS c FROM g"},
      {"ch", "SELECT repeat('x', 1000000) AS c FROM numbers(300)"},
      {"duck", "SELECT repeat('x', 1000000) AS c FROM range(300)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    EXPECT_EQ(select_internal(c.conn, c.sql), kTooLarge);
    // The backend keeps its events across the cases of the loop, so the check compares with the
    // count just before the select instead of with zero.
    const size_t before = events();
    if (c.unkept_select) {
      EXPECT_EQ(select_unkept(c.conn, c.sql, std::string("unkept_") + c.conn),
                kTooLarge + " Keep the result in a file to read it page by page.");
      EXPECT_EQ(events(), before);
    }
    // The same statement that was refused twice above succeeds as a script, since no rows are held
    // for it.
    EXPECT_EQ(outcome_text(run(db::execute_batch(state, c.conn, c.sql, "op", std::nullopt))), "ok");
    auto after = run(db::select_internal(state, c.conn, "SELECT 'after' AS a", {}, "op", std::nullopt));
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->rows.at(0).at("a"), std::optional<std::string>("after"));
  }
}

// The rows go, the statement does not: all of them are in the table, after
// the select that refused them and after a script that dropped them.
TEST_F(UnkeptBound, ADataChangingStatementWithTooLargeRowsTookEffect) {
  // RETURNING makes each insert produce rows, about 300 MiB of them, so the bound is met by a
  // statement that also writes.
  const struct {
    const char* conn;
    std::string create;
    std::string insert;
    bool unkept_select = true;  // else select_internal (DuckDB's select always writes a file)
  } cases[] = {
      {"pg", "CREATE TEMP TABLE big_returning (n int, c text)",
       "INSERT INTO big_returning SELECT g, repeat('x', 1048576) FROM generate_series(1, 300) g RETURNING c"},
      {"sqlite", "CREATE TABLE big_returning (n int, c text)",
       "INSERT INTO big_returning WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 300) "
       "SELECT n, hex(zeroblob(524288)) FROM g RETURNING c"},
      {"duck", "CREATE TABLE big_returning (n BIGINT, c VARCHAR)",
       "INSERT INTO big_returning SELECT range, repeat('x', 1048576) FROM range(300) RETURNING c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    // Fatal on failure, as the inserts and the count below need the table.
    ASSERT_EQ(outcome_text(run(db::execute_batch(state, c.conn, c.create, "op", std::nullopt))), "ok");
    if (c.unkept_select) {
      EXPECT_EQ(select_unkept(c.conn, c.insert, std::string("insert_") + c.conn),
                kTooLarge + " Keep the result in a file to read it page by page.");
    } else {
      EXPECT_EQ(select_internal(c.conn, c.insert), kTooLarge);
    }
    // Runs the insert a second time, adding another 300 rows to those of the refused select.
    EXPECT_EQ(outcome_text(run(db::execute_batch(state, c.conn, c.insert, "op", std::nullopt))), "ok");
    auto count = run(db::select_internal(state, c.conn, "SELECT count(*) AS n FROM big_returning", {}, "op",
                                         std::nullopt));
    ASSERT_TRUE(count) << count.error().display();
    // 300 rows from the refused select plus 300 from the script. A count of 300 would mean that
    // one of the two was undone, and a number in between that an insert stopped when its rows
    // passed the bound.
    EXPECT_EQ(count->rows.at(0).at("n"), std::optional<std::string>("600"));
  }
}

}  // namespace
}  // namespace veltrane
