// The facade and the query commands on a real chDB client (kestrun and the
// engine): ClickHouse's NULL text, JSON values as text, statements without
// output, scripts, texts that are not UTF-8 and cancellation. (Malformed
// replies are covered by chdb_replies_test.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "arrow/duckdb_oracle.hpp"
#include "batch_cells.hpp"
#include "commands/test_app.hpp"
#include "chdb_lib/lib.hpp"
#include "database/cancelled_statement.hpp"
#include "database/result_paths.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using testing::outcome_text;
using testing::run;
using testing::start;
using Cell = std::optional<std::string>;

// Writes all of `bytes` to a FIFO opened without blocking, as its reader
// takes them; false when it stops reading for a minute.
bool feed_fifo(int fd, std::string_view bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

class ChdbQueryCommands : public ::testing::Test {
 protected:
  ChdbQueryCommands() {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    std::filesystem::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    state = testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
    auto chdb = run(database::ChdbClient::connect((dir.path() / "chdb").string(), std::nullopt,
                                                  runtime::CancellationToken(),
                                                  database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    if (!chdb) throw std::runtime_error(chdb.error().display());
    worker = *chdb->worker_pid();
    client = database::DbClient(
        database::DbClient::Chdb::of(std::move(*chdb)));
    testing::add_connection(state, "ch", *client);
  }
  Result<database::SelectBatches> batches(const std::string& sql) {
    return run(client->select_as_record_batches(sql, {}, false, runtime::CancellationToken()));
  }

  // The command's answer, or a failure once `limit` has passed: the worker
  // is then killed, so that the command ends and the test with it.
  std::string answer_within(std::future<std::string>& answer, std::chrono::seconds limit, const std::string& what) {
    if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
    ::kill(worker, SIGKILL);
    answer.wait();
    ADD_FAILURE() << what << " got no answer within " << limit.count() << " s";
    return "";
  }

  veltrane::testing::TempDir dir;
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  db::DbState state;
  std::optional<database::DbClient> client;
  pid_t worker = 0;
};

TEST_F(ChdbQueryCommands, CompactStringsRows) {
  // ClickHouse's NULL text, a NULL and an empty text.
  auto r = batches("SELECT arrayJoin([CAST('\u1D3A\u1D41\u1D38\u1D38' AS Nullable(String)), NULL, '']) AS t");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, (std::vector<database::ColumnInfo>{{"t", "Nullable(String)", std::nullopt, false}}));
  EXPECT_EQ(veltrane::testing::batch_cells(*r), (std::vector<database::DbRow>{{std::nullopt}, {std::nullopt}, {Cell("")}}));
}

TEST_F(ChdbQueryCommands, ScriptsAndObjectRows) {
  ASSERT_EQ(outcome_text(run(db::execute_batch(state, "ch",
                                               "CREATE TABLE t (n UInt8, f Float64, a Array(UInt8), s Nullable(String)) "
                                               "ENGINE = Memory; INSERT INTO t VALUES (42, 1.5, [1,2], NULL), (0, 0, [], '');",
                                               "op", std::nullopt))),
            "ok");
  auto r = run(db::select_internal(state, "ch", "SELECT n, f, a, s FROM t ORDER BY n DESC", {}, "op", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->columns.size(), 4u);
  EXPECT_EQ(r->columns[3], (database::ColumnInfo{"s", "Nullable(String)", std::nullopt, false}));
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{
                         {{"n", Cell("42")}, {"f", Cell("1.5")}, {"a", Cell("[1,2]")}, {"s", std::nullopt}},
                         {{"n", Cell("0")}, {"f", Cell("0")}, {"a", Cell("[]")}, {"s", Cell("")}}}));

  // A statement without output: no columns, no rows.
  auto ddl = run(db::select_internal(state, "ch", "CREATE TABLE u (x Int32) ENGINE = Memory", {}, "op", std::nullopt));
  ASSERT_TRUE(ddl) << ddl.error().display();
  EXPECT_EQ(*ddl, db::QueryResultInternal{});
  auto ddl_batches = batches("DROP TABLE u");
  ASSERT_TRUE(ddl_batches) << ddl_batches.error().display();
  EXPECT_TRUE(ddl_batches->batches.empty());
  EXPECT_TRUE(ddl_batches->columns.empty());
}

// Texts that are not UTF-8 keep their bytes, as "0x" and their hex, on
// every road a chDB result takes: in the event, in the result file and in a
// sort of the file as the page makes it, and in the internal select's rows:
// two such values stay two, and UTF-8 beside them stays text. The session
// that named a tab-separated setting comes last, since it stays so.
TEST_F(ChdbQueryCommands, BytesThatAreNotUtf8StayDistinctOnEveryRoad) {
  const std::string values = "arrayJoin([unhex('61FFFE62'), unhex('61FF62'), 'a\u00fcb', 'ab'])";
  struct Road {
    const char* what;
    std::string sql;
  };
  const Road roads[] = {
      {"a text column", "SELECT " + values + " AS t"},
      {"a variant column", "SELECT CAST(" + values + " AS Variant(String, UInt8)) AS t"},
      {"a dynamic column", "SELECT CAST(" + values + " AS Dynamic) AS t"},
      {"a script", "SELECT 'x' AS t WHERE 0; SELECT " + values + " AS t"},
      {"a session that named a tab-separated setting",
       "SET format_tsv_null_representation = 'nil'; SELECT " + values + " AS t"},
  };
  const auto expected = nlohmann::json::parse(R"([["0x61fffe62"],["0x61ff62"],["a\u00fcb"],["ab"]])");
  using Rows = std::vector<std::vector<Cell>>;
  veltrane::testing::DuckDbOracle duck;
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    const std::string op = "bytes" + std::to_string(n++);
    ASSERT_EQ(outcome_text(run(db::select(app, state, "ch", road.sql, {}, op, std::nullopt, true,
                                          db::QueryResultDir::Cache, false))),
              "ok");
    {
      std::lock_guard lock(backend->mutex);
      ASSERT_EQ(backend->events.size(), 1u);
      EXPECT_EQ(backend->events[0].second["rows"], expected);
      backend->events.clear();
    }
    const auto path =
        veltrane::testing::DuckDbOracle::literal((db::query_result_dir(app, db::QueryResultDir::Cache) / op).string());
    EXPECT_EQ(duck.query("SELECT \"0\" FROM read_parquet(" + path + ") ORDER BY \"0\""),
              (Rows{{Cell("0x61ff62")}, {Cell("0x61fffe62")}, {Cell("ab")}, {Cell("a\u00fcb")}}));
    EXPECT_EQ(duck.query("SELECT count(DISTINCT \"0\")::VARCHAR FROM read_parquet(" + path + ")"), (Rows{{Cell("4")}}));

    auto internal = run(db::select_internal(state, "ch", road.sql, {}, op + "i", std::nullopt));
    ASSERT_TRUE(internal) << internal.error().display();
    EXPECT_EQ(internal->rows, (std::vector<TextRowMap>{{{"t", Cell("0x61fffe62")}},
                                                        {{"t", Cell("0x61ff62")}},
                                                        {{"t", Cell("a\u00fcb")}},
                                                        {{"t", Cell("ab")}}}));
  }
  // Inside a value of the internal select: the hex of the engine's text.
  auto nested = run(db::select_internal(state, "ch", "SELECT [unhex('61FF62')] AS l, 1 AS n", {}, "nested", std::nullopt));
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(nested->rows, (std::vector<TextRowMap>{{{"l", Cell("0x5b2761ff62275d")}, {"n", Cell("1")}}}));
}

// A statement cancelled while the engine runs it, on every command that
// takes SQL: the answer comes once the engine has stopped it, the next
// statement on the connection is answered at once. A read is answered as
// cancelled; a statement that may write, as stopped with perhaps some of
// its rows written, on every kind of table: a MergeTree table keeps the
// blocks written before the stop (an aggregate's insert writes nothing
// before its end).
TEST_F(ChdbQueryCommands, ACancelStopsTheStatementInTheEngine) {
  ASSERT_EQ(outcome_text(run(db::execute_batch(state, "ch",
                                               "CREATE TABLE ins (x UInt64) ENGINE = MergeTree ORDER BY x; "
                                               "CREATE TABLE mt (x UInt8) ENGINE = MergeTree ORDER BY tuple(); "
                                               "CREATE TABLE mem (x UInt8) ENGINE = Memory; "
                                               "CREATE TABLE lg (x UInt8) ENGINE = Log",
                                               "op", std::nullopt))),
            "ok");
  // Hours of work at any speed.
  const std::string endless = "SELECT sum(a.number * b.number) FROM numbers(1000000) a CROSS JOIN numbers(1000000) b";
  const std::string insert = "INSERT INTO ins " + endless;
  const auto rows_into = [](const std::string& table) {
    return "INSERT INTO " + table + " SELECT toUInt8(number % 251) FROM numbers(400000000)";
  };
  const std::string cancelled = "operation_cancelled_by_user";
  const std::string stopped = chdb_lib::kStoppedAfterWriting;
  enum class Command { Select, SelectInternal, ExecuteBatch };
  const struct {
    const char* name;
    Command command;
    std::string sql;
    std::string answer;
  } cases[] = {
      {"select", Command::Select, endless, cancelled},
      {"select_internal", Command::SelectInternal, endless, cancelled},
      {"execute_batch", Command::ExecuteBatch, "SELECT 1; " + endless, cancelled},
      {"insert through execute_batch", Command::ExecuteBatch, insert, stopped},
      {"insert through select", Command::Select, insert, stopped},
      {"script with an insert after it", Command::ExecuteBatch, insert + "; INSERT INTO ins VALUES (7)", stopped},
      {"rows into MergeTree through execute_batch", Command::ExecuteBatch, rows_into("mt"), stopped},
      {"rows into MergeTree through select", Command::Select, rows_into("mt"), stopped},
      {"rows into Memory through execute_batch", Command::ExecuteBatch, rows_into("mem"), stopped},
      {"rows into Memory through select", Command::Select, rows_into("mem"), stopped},
      {"rows into Log through execute_batch", Command::ExecuteBatch, rows_into("lg"), stopped},
      {"rows into Log through select", Command::Select, rows_into("lg"), stopped},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = "cancelled" + std::to_string(++n);
    std::future<std::string> running;
    switch (c.command) {
      case Command::Select:
        running = start(db::select(app, state, "ch", c.sql, {}, op, std::nullopt, true, db::QueryResultDir::Cache,
                                   false));
        break;
      case Command::SelectInternal:
        running = start(db::select_internal(state, "ch", c.sql, {}, op, std::nullopt));
        break;
      case Command::ExecuteBatch:
        running = start(db::execute_batch(state, "ch", c.sql, op, std::nullopt));
        break;
    }
    testing::wait_registered(state, op);
    // Under way in the engine, past the worker's reading of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outcome_text(run(db::cancel_db_operation(state, op))), "ok");
    EXPECT_EQ(answer_within(running, std::chrono::seconds(60), "the cancelled statement"), c.answer);

    auto next = start(db::select_internal(state, "ch", "SELECT 1 AS one", {}, "next", std::nullopt));
    ASSERT_EQ(answer_within(next, std::chrono::seconds(30), "the statement after it"), "ok");
    auto left = run(db::select_internal(state, "ch",
                                        "SELECT (SELECT count() FROM system.processes WHERE query_id != queryID()) "
                                        "AS running, (SELECT count() FROM ins) AS rows",
                                        {}, "check", std::nullopt));
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(left->rows, (std::vector<TextRowMap>{{{"running", Cell("0")}, {"rows", Cell("0")}}}));
  }
}

// A statement the engine cannot stop (it waits to open a FIFO that no one
// writes, or for more rows from one held open), cancelled on every command
// that takes SQL, before its reply or once the engine has sent its first
// blocks: after the bounded wait the command and the cancel say that it did
// not stop, the connection says so to the next statement at once, and once
// the statement has ended the connection serves again. Nothing of the result
// is delivered, and no result file is left.
TEST_F(ChdbQueryCommands, AStatementThatIgnoresItsCancelLeavesTheConnectionBusyUntilItEnds) {
  enum class Command { Select, SelectInternal, ExecuteBatch };
  const struct {
    const char* name;
    Command command;
    bool begun;
  } cases[] = {{"select", Command::Select, false},
               {"select_internal", Command::SelectInternal, false},
               {"execute_batch", Command::ExecuteBatch, false},
               {"select whose rows have begun", Command::Select, true},
               {"select_internal whose rows have begun", Command::SelectInternal, true}};
  const std::string busy = database::kChdbCancelledStatementRuns;
  const auto results = db::query_result_dir(app, db::QueryResultDir::Cache);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = "stuck" + std::to_string(++n);
    const auto fifo = dir.path() / op;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sql = "SELECT * FROM file('" + fifo.string() + "', 'TSV', 'a UInt8')";
    // A writer that stays: the engine reads what it has been given, and
    // then waits for more.
    int held = c.begun ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.begun) ASSERT_GE(held, 0);
    std::future<std::string> running;
    switch (c.command) {
      case Command::Select:
        running = start(db::select(app, state, "ch", sql, {}, op, std::nullopt, true, db::QueryResultDir::Cache,
                                   false));
        break;
      case Command::SelectInternal:
        running = start(db::select_internal(state, "ch", sql, {}, op, std::nullopt));
        break;
      case Command::ExecuteBatch:
        running = start(db::execute_batch(state, "ch", sql, op, std::nullopt));
        break;
    }
    testing::wait_registered(state, op);
    // The engine would wait for a writer for ever: the test is one.
    const auto release = [&] {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "1\n", 2), 2);
      if (held >= 0) ::close(std::exchange(held, -1));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::close(fd);
    };
    // Rows enough for the engine to send its first blocks, written as it
    // reads them.
    std::string rows;
    for (int i = 0; c.begun && i < 300000; ++i) rows += "1\n";
    if (c.begun && !feed_fifo(held, rows)) {
      release();
      running.wait();
      FAIL() << "the engine did not read the rows";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cancel = start(db::cancel_db_operation(state, op));
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      release();
      ADD_FAILURE() << "the cancelled statement got no answer";
      running.wait();
    }
    EXPECT_EQ(running.get(), busy);
    EXPECT_EQ(cancel.get(), busy);
    EXPECT_EQ(outcome_text(run(db::select_internal(state, "ch", "SELECT 1 AS one", {}, op + "b", std::nullopt))),
              busy);
    release();
    Result<db::QueryResultInternal> again = Error::generic("not run");
    for (int i = 0; i < 300; ++i) {
      again = run(db::select_internal(state, "ch", "SELECT 1 AS one", {}, op + "c", std::nullopt));
      if (again || again.error().display() != busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->rows, (std::vector<TextRowMap>{{{"one", Cell("1")}}}));
    {
      std::lock_guard lock(backend->mutex);
      for (const auto& event : backend->events) EXPECT_NE(event.first, op);
    }
    for (const auto& entry : std::filesystem::directory_iterator(results)) {
      EXPECT_EQ(entry.path().filename().string().find(op), std::string::npos) << entry.path();
    }
  }
}

// A cancel that meets a small select at any point of its short run: the
// select answers once, either with its result, whose event went out before
// the answer and whose file is complete by then, or as cancelled, with
// neither; the connection then answers the next statement.
TEST_F(ChdbQueryCommands, ACancelDuringASmallSelectEndsItEitherWay) {
  veltrane::testing::DuckDbOracle duck;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string op = "small" + std::to_string(i);
    auto running =
        start(db::select(app, state, "ch", "SELECT " + std::to_string(i) + " AS n", {}, op, std::nullopt, true,
                         db::QueryResultDir::Cache, false));
    std::this_thread::sleep_for(std::chrono::microseconds(100 * i));
    (void)run(db::cancel_db_operation(state, op));  // "Already cancelled." once it has ended
    const std::string answer = answer_within(running, std::chrono::seconds(30), "the small select");
    const auto file = db::query_result_dir(app, db::QueryResultDir::Cache) / op;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    {
      std::lock_guard lock(backend->mutex);
      events.swap(backend->events);
    }
    if (answer == "ok") {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, op);
      EXPECT_EQ(events[0].second["rows"], nlohmann::json::array({nlohmann::json::array({std::to_string(i)})}));
      EXPECT_EQ(duck.query("SELECT \"0\" FROM read_parquet(" +
                           veltrane::testing::DuckDbOracle::literal(file.string()) + ")"),
                (std::vector<std::vector<Cell>>{{Cell(std::to_string(i))}}));
    } else {
      EXPECT_EQ(answer, "operation_cancelled_by_user");
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
  auto next = run(db::select_internal(state, "ch", "SELECT 1 AS one", {}, "next", std::nullopt));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->rows, (std::vector<TextRowMap>{{{"one", Cell("1")}}}));
}

}  // namespace
}  // namespace veltrane
