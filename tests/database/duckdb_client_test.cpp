// The DuckDB client against the real Python worker (DuckDB in the worker):
// in-memory and file databases, the embedded connection through the command
// table, selects with and without a result file (several row groups, a late
// failure, a cancel or the worker's death while the file is written, and
// nothing but the whole file under the result's name), cancellation, the
// reconnect after a worker restart and the type casts. A small stand-in
// worker covers the reconnect rule's exact-text match and the disconnect
// that follows a refused connect.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "arrow_json_writer.hpp"
#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "database/duckdb_client.hpp"
#include "database/duckdb_select.hpp"
#include "database/result_paths.hpp"
#include "python_manager/fake_worker.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/result_file_begun.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using database::DuckDbClient;
using database::DuckdbWorker;
using nlohmann::json;
using testing::outcome_text;
using testing::run;
using Cell = std::optional<std::string>;
namespace fs = std::filesystem;

using testing::worker_program;

// A manager of the bundle's worker program; never destroyed, since detached
// disconnects may still reach it.
DuckdbWorker* real_worker() {
  static auto* kept = new std::vector<DuckdbWorker*>();  // reachable, so not a leak
  // Each call makes another manager with a worker process of its own, which knows none of the
  // connections opened through earlier ones.
  kept->push_back(
      new DuckdbWorker(worker_program(std::string(VELTRANE_BUNDLE_DIR) + "/resources/veltrane_python_bin/main")));
  return kept->back();
}

// Process ids of this process's children that run the worker program.
std::vector<pid_t> worker_pids() { return veltrane::testing::child_pids("veltrane_python_bin/main"); }

// Made on the first call and then reused, so the tests that don't ask for a fresh worker share one
// process and skip its start-up time.
DuckdbWorker& shared_real_worker() {
  static DuckdbWorker* worker = real_worker();
  return *worker;
}

// The worker manager is reached through a global, set before each test and cleared after it. A
// test may put another manager there: the next SetUp installs the shared one again.
class DuckdbClientTest : public ::testing::Test {
 protected:
  void SetUp() override { database::set_duckdb_worker(&shared_real_worker()); }
  void TearDown() override { database::set_duckdb_worker(nullptr); }

  python_manager::testing::TempDir dir;
};

// Both kinds of database must answer alike, so the same statements run on each. After that only
// the file one is closed and reopened.
TEST_F(DuckdbClientTest, InMemoryAndFileDatabases) {
  auto memory = run(DuckDbClient::connect_in_memory("mem", std::nullopt, std::nullopt, runtime::CancellationToken()));
  ASSERT_TRUE(memory) << memory.error().display();
  EXPECT_TRUE(memory->in_memory);
  EXPECT_FALSE(memory->db_path);

  const std::string file = (dir.path() / "file.duckdb").string();
  auto connected = run(DuckDbClient::connect("disk", "c1", file, std::nullopt, runtime::CancellationToken()));
  ASSERT_TRUE(connected) << connected.error().display();
  // Held in an optional so that the client can be ended in mid-test, by the reset below, while its
  // file stays in the temporary folder.
  std::optional<DuckDbClient> on_disk(std::move(*connected));
  EXPECT_FALSE(on_disk->in_memory);
  EXPECT_EQ(on_disk->db_path, file);

  for (const DuckDbClient* client : {&*memory, &*on_disk}) {
    SCOPED_TRACE(client->conn_id);
    ASSERT_EQ(outcome_text(run(client->execute_batch(
                  "CREATE TABLE t (n INTEGER, s VARCHAR, l INTEGER[]); "
                  "INSERT INTO t VALUES (1, 'one', [1, 2]), (2, NULL, []);",
                  runtime::CancellationToken()))),
              "ok");
    // Bind values travel as text, hence the cast of the parameter to INTEGER. Rows as lists can
    // hold two columns named n, which rows as objects cannot.
    auto lists = run(client->select_json_value_lists("SELECT n, s, l, n AS n FROM t WHERE n >= ?::INTEGER ORDER BY n",
                                                     {Cell("1")}, runtime::CancellationToken()));
    ASSERT_TRUE(lists) << lists.error().display();
    EXPECT_EQ(lists->columns, (std::vector<database::ColumnInfo>{{"n", "INTEGER", std::nullopt, false},
                                                                  {"s", "VARCHAR", std::nullopt, false},
                                                                  {"l", "INTEGER[]", std::nullopt, false},
                                                                  {"n", "INTEGER", std::nullopt, false}}));
    // Each cell is text or no value: the list gives "[1, 2]", and the empty list gives "[]", which
    // stays distinct from the NULL in s.
    EXPECT_EQ(lists->rows, (std::vector<database::DbRow>{{Cell("1"), Cell("one"), Cell("[1, 2]"), Cell("1")},
                                                          {Cell("2"), std::nullopt, Cell("[]"), Cell("2")}}));
    // Objects keep the JSON values; of two columns named alike the later wins.
    auto objects =
        run(client->select_json_objects("SELECT n AS k, n, s AS n FROM t ORDER BY k", {}, runtime::CancellationToken()));
    ASSERT_TRUE(objects) << objects.error().display();
    EXPECT_EQ(json(objects->rows), json::parse(R"([{"k":1,"n":"one"},{"k":2,"n":null}])"));
  }
  // The file database keeps its rows for a client opened after this one is gone.
  on_disk.reset();
  // A dropped client disconnects in the background. The pause gives that time to end before the
  // same file is opened again under another connection id.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto reopened = run(DuckDbClient::connect("disk", "c2", file, std::nullopt, runtime::CancellationToken()));
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto count = run(reopened->select_json_value_lists("SELECT count(*) FROM t", {}, runtime::CancellationToken()));
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(count->rows, (std::vector<database::DbRow>{{Cell("2")}}));

  // The in-memory client is still connected here. The engine's message must reach the caller with
  // the table's name in it.
  auto failed = run(memory->select_json_value_lists("SELECT * FROM missing", {}, runtime::CancellationToken()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("missing"), std::string::npos) << failed.error().display();
}

// The converter's texts of intervals and of DuckDB's widest decimals, for the
// values whose parts DuckDB is handed, read against DuckDB's own texts.
TEST_F(DuckdbClientTest, IntervalAndDecimalTextsAreDuckdbs) {
  // The expected texts are not written down: they are asked of DuckDB for the same values, so the
  // converter is held to the engine in use.
  auto client = run(DuckDbClient::connect_in_memory("texts", std::nullopt, std::nullopt, runtime::CancellationToken()));
  ASSERT_TRUE(client) << client.error().display();
  // Returns the first column of each row. After a failed query the list is empty, so the
  // comparison that uses it fails as well.
  auto duckdb_texts = [&](const std::string& sql) {
    auto r = run(client->select_json_value_lists(sql, {}, runtime::CancellationToken()));
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) for (const auto& row : r->rows) out.push_back(row.at(0).value_or("NULL"));
    return out;
  };
  // Wraps the column in a batch of one column and takes the road that query results take, so the
  // batch conversion is tested and not just a formatting helper.
  auto converted = [](arrow::ArrayPtr column) {
    auto batch = arrow::RecordBatch::make(
        std::make_shared<arrow::Schema>(std::vector<arrow::Field>{{"c", column->type(), true}}), {column});
    std::vector<std::string> out;
    auto rows = record_batches_to_json_list_rows(std::vector{*batch});
    EXPECT_TRUE(rows) << rows.error().display();
    if (rows) for (const auto& row : *rows) out.push_back(row[0].get<std::string>());
    return out;
  };

  // Each entry is months, days and nanoseconds, which carry their own signs: {1, -1, 1000000}
  // mixes them. 14706789000000 ns is 4 h 5 min 6.789 s, and 90000000000000 ns is 25 hours, more
  // than a day. The nanoseconds are whole microseconds throughout, since DuckDB is given
  // microseconds.
  const arrow::IntervalMonthDayNano intervals[] = {
      {14, 3, 14706789000000}, {0, 0, 0}, {-14, -3, -14706789000000}, {1, 1, 1000}, {12, 0, 3600000000000},
      {2, 0, 90000000000000},  {0, 0, -1000}, {0, 0, 500000000}, {-1, 0, 0}, {0, -1, 0}, {25, 40, 0}, {1, -1, 1000000}};
  std::string values;
  for (size_t k = 0; k < std::size(intervals); ++k) {
    const auto& v = intervals[k];
    // The leading k is the entry's place in the array, by which the query sorts so that both lists
    // line up. The first entry becomes (0, 14, 3, 14706789000).
    values += std::string(k ? ", " : "") + "(" + std::to_string(k) + ", " + std::to_string(v.months) + ", " +
              std::to_string(v.days) + ", " + std::to_string(v.nanoseconds / 1000) + ")";
  }
  const auto expected_intervals = duckdb_texts(
      "SELECT (to_months(m) + to_days(d) + to_microseconds(u))::VARCHAR FROM (VALUES " + values + ") t(k, m, d, u) ORDER BY k");
  const std::vector<arrow::IntervalMonthDayNano> raw(std::begin(intervals), std::end(intervals));
  EXPECT_EQ(converted(std::make_shared<arrow::PrimitiveArray<arrow::IntervalMonthDayNano>>(
                arrow::interval(arrow::IntervalUnit::MonthDayNano), static_cast<int64_t>(raw.size()), 0,
                std::vector<uint8_t>{}, raw)),
            expected_intervals);

  // DECIMAL(38, s): the unscaled value is the text without its point. (At a
  // scale of 38 DuckDB drops the 0 before the point; the converter keeps it.)
  const std::pair<const char*, int32_t> decimals[] = {
      {"-1234.5678000000", 10}, {"0.0001", 4}, {"-0.5", 1}, {"99999999999999999999999999999999999999", 0},
      {"1.0000000000000000000000000000000000000", 37}};
  for (const auto& [text, scale] : decimals) {
    SCOPED_TRACE(text);
    std::string digits = text;
    // "-0.5" becomes "-05" and then -5, which at scale 1 is the same number again.
    std::erase(digits, '.');
    const bool negative = digits[0] == '-';
    // 38 nines need 127 bits, so a 64-bit integer would overflow, while the signed 128-bit one
    // still holds them.
    __int128 unscaled = 0;
    for (char ch : digits.substr(negative ? 1 : 0)) unscaled = unscaled * 10 + (ch - '0');
    if (negative) unscaled = -unscaled;
    const auto expected = duckdb_texts("SELECT CAST('" + std::string(text) + "' AS DECIMAL(38, " +
                                       std::to_string(scale) + "))::VARCHAR");
    EXPECT_EQ(converted(std::make_shared<arrow::PrimitiveArray<__int128>>(arrow::decimal128(38, scale), 1, 0,
                                                                         std::vector<uint8_t>{}, std::vector{unscaled})),
              expected);
    // The upper half of the 256-bit value repeats the sign. For -5 the lowest word is 2^64 - 5 and
    // the other three are all ones; with zeros there it would read as a huge positive number.
    const uint64_t fill = unscaled < 0 ? ~uint64_t{0} : 0;
    // The words go from lowest to highest. The shift is done on the unsigned value, which brings
    // down the upper 64 bits without sign handling.
    const arrow::Int256 wide{{static_cast<uint64_t>(unscaled),
                              static_cast<uint64_t>(static_cast<unsigned __int128>(unscaled) >> 64), fill, fill}};
    EXPECT_EQ(converted(std::make_shared<arrow::PrimitiveArray<arrow::Int256>>(arrow::decimal256(38, scale), 1, 0,
                                                                              std::vector<uint8_t>{}, std::vector{wide})),
              expected);
  }
}

// Two ways to lose the worker's state are covered: another manager put in place, and a process
// killed under its manager. In both the client must connect again by itself and then answer the
// query.
TEST_F(DuckdbClientTest, WorkerRestartReconnectsTheClient) {
  auto client = run(DuckDbClient::connect_in_memory("restart", "c", std::nullopt, runtime::CancellationToken()));
  ASSERT_TRUE(client) << client.error().display();
  // A fresh worker does not know the pair: the first answer is "client not found".
  database::set_duckdb_worker(real_worker());
  // The first query has to reconnect and be sent again; the second finds the pair already known to
  // the new worker.
  for (const char* query : {"SELECT 42 AS answer", "SELECT 43 AS answer"}) {
    auto r = run(client->select_json_value_lists(query, {}, runtime::CancellationToken()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->rows.size(), 1u);
  }

  // The worker killed from outside: the manager starts a new one, which
  // again does not know the pair.
  auto* manager = real_worker();
  database::set_duckdb_worker(manager);
  // Workers of other managers may be running, so the process to kill is found as the one that is
  // listed after the first statement and was not listed before it.
  const auto before = worker_pids();
  ASSERT_TRUE(run(client->execute_batch("SELECT 1", runtime::CancellationToken())));
  std::vector<pid_t> started;
  for (pid_t pid : worker_pids()) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) started.push_back(pid);
  }
  // With none or several new processes the kill below could not be aimed at this manager's worker.
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(::kill(started[0], SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The kill takes effect a moment later. Without this wait the next query could still go to the
  // dying process and fail, instead of finding it gone and starting another. The deadline keeps a
  // manager that never notices from hanging the test.
  while (manager->blocking_lock()->check_connection()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed worker still counts as running";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto after_kill = run(client->select_json_value_lists("SELECT 44 AS answer", {}, runtime::CancellationToken()));
  ASSERT_TRUE(after_kill) << after_kill.error().display();
  EXPECT_EQ(after_kill->rows, (std::vector<database::DbRow>{{Cell("44")}}));

  // A select into a file must work on the reconnected client too, not just one that returns its
  // rows.
  const std::string file = (dir.path() / "restart").string();
  auto written = run(client->select_to_file("SELECT 1 AS x", {}, file, runtime::CancellationToken()));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(DuckdbClientTest, SelectListAndCastRequests) {
  EXPECT_EQ(database::ident("a"), "\"a\"");
  // A double quote inside a name is doubled and the whole is quoted, so the name " becomes four
  // quotes.
  EXPECT_EQ(database::ident("\""), "\"\"\"\"");
  // Expressions and names are paired by position and the longer list is cut: "surplus" has no
  // third expression here, and in the next case the expression "1" has no name.
  EXPECT_EQ(database::duckdb_preview_query("/r/op", {"\"0\"::VARCHAR", "\"1\""}, {"a\"b", "c", "surplus"}),
            "SELECT \"0\"::VARCHAR AS \"a\"\"b\",\"1\" AS \"c\" FROM read_parquet('/r/op') LIMIT 1000");
  EXPECT_EQ(database::duckdb_preview_query("/r/op", {"\"0\"", "\"1\""}, {"a"}),
            "SELECT \"0\" AS \"a\" FROM read_parquet('/r/op') LIMIT 1000");
  // The path is an SQL string literal, so its apostrophe is doubled.
  EXPECT_EQ(database::duckdb_count_query("/o'r/op"), "SELECT count(*) FROM read_parquet('/o''r/op')");
  // The file's columns are named by position, from 0, and the mapped name already carries its
  // quotes: the second column is "1" with them.
  const auto request = database::duckdb_type_cast_request({"BIGINT", "VARCHAR"});
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(request[1].mapped_name, "\"1\"");
  EXPECT_EQ(request[1].type, "VARCHAR");
  // The comparison covers 95 characters, so the length is pinned here. The case below with 94 of
  // them relies on it.
  EXPECT_EQ(std::string(database::kDuckdbEmptyFileError).size(), 95u);

  // The empty-file error, also with white space around it or text after it,
  // is the empty result; a change inside its first 95 characters is not.
  const std::string empty_file = database::kDuckdbEmptyFileError;
  struct Failure {
    Error error;
    bool empty_file;
  };
  // Leading white space is dropped but no other prefix, so "x" before the text is refused. "Code:
  // 637" replaces the first nine characters and leaves the rest, which must not match either. A
  // cancel is not an empty result.
  const Failure failures[] = {
      {Error::generic(empty_file), true},
      {Error::generic("  \n" + empty_file + ". More text\n"), true},
      {Error::generic(empty_file.substr(0, 94)), false},
      {Error::generic("Code: 637" + empty_file.substr(9)), false},
      {Error::generic("x" + empty_file), false},
      {Error::operation_cancelled_by_user(), false},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(database::duckdb_is_empty_file_error(f.error), f.empty_file) << f.error.display();
  }

  struct Count {
    Cell text;
    std::optional<uint64_t> value;
  };
  // A plus sign is accepted. A minus sign, a fraction, an empty text and a null are errors and not
  // a count of 0, which would show a wrong total.
  const Count counts[] = {{Cell("5000"), 5000}, {Cell("+7"), 7},        {Cell("0"), 0},  {Cell("-1"), std::nullopt},
                          {Cell(""), std::nullopt}, {Cell("1.5"), std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : counts) {
    const auto parsed = database::duckdb_parse_count(c.text);
    EXPECT_EQ(parsed ? std::optional<uint64_t>(*parsed) : std::nullopt, c.value) << c.text.value_or("null");
  }
}

// The command table with the embedded connection, in a private cache and data directory.
class EmbeddedDuckdbCommands : public DuckdbClientTest {
 protected:
  // The base SetUp installs the worker first. The two variables are set before the result folders
  // are asked for, so that these lie in the test's own temporary folder and not in the user's.
  void SetUp() override {
    DuckdbClientTest::SetUp();
    // An apostrophe in the directories: the result file's path is an SQL literal.
    ::setenv("XDG_CACHE_HOME", (dir.path() / "o'cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "o'data").c_str(), 1);
    for (auto d : {db::QueryResultDir::Cache, db::QueryResultDir::Persistent}) {
      fs::create_directories(db::query_result_dir(app, d));
    }
    auto client = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    // The state starts with the SQLite app database as its single connection. The connection
    // counts in the tests below build on that.
    state = std::make_shared<db::DbState>(
        testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client))));
    // Commands are given the app handle and not the state, so the state has to be registered with
    // it before the first call.
    app.manage(state);
  }
  commands::testing::Answer call(const std::string& name, json args) {
    return commands::testing::call(dispatcher, app, name, std::move(args), false);
  }
  // With persist the result also goes to a file named after the operation id, so tests that share
  // a folder view need distinct ids, unless they mean to replace a result.
  commands::testing::Answer select(const std::string& op, const std::string& query, bool persist) {
    return call("select", {{"connId", "embedded_duckdb"},
                           {"query", query},
                           {"bindValues", json::array()},
                           {"operationId", op},
                           {"persist", persist},
                           {"dir", "Cache"},
                           {"noPreparedStatements", false}});
  }
  commands::testing::Answer select_internal(const std::string& op, const std::string& query) {
    return call("select_internal",
                {{"connId", "embedded_duckdb"}, {"query", query}, {"bindValues", json::array()}, {"operationId", op}});
  }
  // The embedded database reads with the few threads it is opened with.
  void expect_embedded_threads(const std::string& op) {
    // The setting is read back through a query, so it shows what the connection really runs with,
    // also after a reconnect.
    const auto threads = select_internal(op, "SELECT current_setting('threads')::VARCHAR AS threads");
    ASSERT_TRUE(threads.ok) << threads.value.dump();
    EXPECT_EQ(threads.value["rows"], json::parse(R"([{"threads":"2"}])"));
  }
  // Swaps the recorded events for an empty list under the backend's lock. Each check thus sees
  // just the events since the last one.
  std::vector<std::pair<std::string, json>> take_events() {
    std::lock_guard lock(backend->mutex);
    return std::exchange(backend->events, {});
  }

  commands::CommandDispatcher dispatcher{commands::default_services()};
  // Declared before the app handle, which is built from it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  std::shared_ptr<db::DbState> state;
};

TEST_F(EmbeddedDuckdbCommands, OpenedOnFirstUseThenScriptsAndObjectRows) {
  // One connection means the embedded database is not open yet. The first command that names it
  // opens it, and the count goes to two.
  EXPECT_EQ(state->connection_manager->blocking_read()->size(), 1u);
  const auto created = call("execute_batch", {{"connId", "embedded_duckdb"},
                                              {"query", "CREATE TABLE t (n INTEGER, s VARCHAR); "
                                                        "INSERT INTO t VALUES (1, 'a'), (2, NULL);"},
                                              {"operationId", "e1"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value, nullptr);
  EXPECT_EQ(state->connection_manager->blocking_read()->size(), 2u);

  // Rows are objects here and their values are texts: the INTEGER 1 arrives as "1", and a NULL
  // stays null.
  const auto rows = call("select_internal", {{"connId", "embedded_duckdb"},
                                             {"query", "SELECT n, s FROM t WHERE n > ?::INTEGER ORDER BY n"},
                                             {"bindValues", {"0"}},
                                             {"operationId", "e2"}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  EXPECT_EQ(rows.value, json::parse(R"({"columns":[
      {"name":"n","type":"INTEGER","oid":null,"is_binary":false},
      {"name":"s","type":"VARCHAR","oid":null,"is_binary":false}],
    "rows":[{"n":"1","s":"a"},{"n":"2","s":null}]})"));

  // A script that cannot be parsed must come back as the command's error, and the connection must
  // still answer afterwards.
  const auto failed = call("execute_batch", {{"connId", "embedded_duckdb"}, {"query", "SELEC 1"}, {"operationId", "e3"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.value.get<std::string>().find("syntax error"), std::string::npos) << failed.value.dump();
  expect_embedded_threads("e4");
}

TEST_F(EmbeddedDuckdbCommands, SelectEventsWithAndWithoutResultFile) {
  // The third column's name holds a double quote, which has to survive the renaming from the
  // file's column back to the name shown. Even numbers give NULL there, so row 0 ends in null and
  // row 999 in "999".
  const std::string query =
      "SELECT range AS id, 'r' || range AS label, CASE WHEN range % 2 = 0 THEN NULL ELSE range END AS \"odd\"\"n\" "
      "FROM range(5000) ORDER BY id";
  const json columns = json::parse(R"([
      {"name":"id","type":"BIGINT","oid":null,"is_binary":false},
      {"name":"label","type":"VARCHAR","oid":null,"is_binary":false},
      {"name":"odd\"n","type":"BIGINT","oid":null,"is_binary":false}])");
  struct Case {
    const char* op;
    bool persist;
    // How many rows the event brings. Without a file it must bring the whole 5,000, as there is
    // nowhere to read the rest from; with one it brings the first 1,000.
    uint64_t carried;
  };
  for (const Case c : {Case{"shown", false, 5000}, Case{"kept", true, 1000}}) {
    SCOPED_TRACE(c.op);
    const auto answer = select(c.op, query, c.persist);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, c.op);
    const json& r = events[0].second;
    EXPECT_EQ(r["operation_id"], c.op);
    // The total is the whole result's size also when fewer rows are carried, so the page knows
    // that more can be read.
    EXPECT_EQ(r["total_rows"], 5000);
    EXPECT_EQ(r["rows_from"], 0);
    EXPECT_EQ(r["rows_to"], c.carried);
    EXPECT_EQ(r["columns"], columns);
    ASSERT_EQ(r["rows"].size(), c.carried);
    EXPECT_EQ(r["rows"][0], json::parse(R"(["0","r0",null])"));
    EXPECT_EQ(r["rows"][999], json::parse(R"(["999","r999","999"])"));
    // The result file must be there for the kept select and must not be there for the other.
    EXPECT_EQ(fs::exists(*db::query_result_file_path(app, c.op, db::QueryResultDir::Cache)), c.persist);
  }

  // A kept select without rows emits an empty result.
  const auto empty = select("none", "SELECT 1 AS x WHERE false", true);
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["total_rows"], 0);
  EXPECT_EQ(events[0].second["rows_to"], 0);
  EXPECT_EQ(events[0].second["rows"], json::array());

  // A failed select emits nothing.
  const auto failed = select("bad", "SELECT * FROM missing", true);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(take_events().empty());
}

// A second DuckDB connection writes the file, and the embedded one is opened to read its first
// rows. That makes three connections although no command named the embedded one.
TEST_F(EmbeddedDuckdbCommands, KeptResultsOfOtherConnectionsAreReadBackThroughTheEmbeddedOne) {
  auto duck = run(DuckDbClient::connect_in_memory("duck", std::nullopt, std::nullopt, runtime::CancellationToken()));
  ASSERT_TRUE(duck) << duck.error().display();
  testing::add_connection(*state, "duck",
                          database::DbClient(database::DbClient::Duckdb{
                              std::make_shared<runtime::AsyncMutex<DuckDbClient>>(std::move(*duck))}));
  // The result goes to the persistent folder this time, so the read-back and the check at the end
  // must use that folder and not the cache.
  const auto answer = call("select", {{"connId", "duck"},
                                      {"query", "SELECT range AS n FROM range(3)"},
                                      {"bindValues", json::array()},
                                      {"operationId", "other"},
                                      {"persist", true},
                                      {"dir", "Persistent"},
                                      {"noPreparedStatements", false}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(state->connection_manager->blocking_read()->size(), 3u);  // app_db, duck, embedded_duckdb
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["total_rows"], 3);
  EXPECT_EQ(events[0].second["rows"], json::parse(R"([["0"],["1"],["2"]])"));
  EXPECT_TRUE(fs::exists(*db::query_result_file_path(app, "other", db::QueryResultDir::Persistent)));
}

// The page reads a kept result's later batches through the embedded
// connection: a kept select of another engine opens it meanwhile, with no
// page read asking for it.
TEST_F(EmbeddedDuckdbCommands, AKeptResultOpensTheEmbeddedConnectionBeforeItsPagesAreRead) {
  const auto answer = call("select", {{"connId", "app_db"},
                                      {"query", "SELECT 1 AS n"},
                                      {"bindValues", json::array()},
                                      {"operationId", "kept-app"},
                                      {"persist", true},
                                      {"dir", "Cache"},
                                      {"noPreparedStatements", true}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The connection may open after the select has answered, so its count is polled for up to 30
  // seconds. If time runs out the loop just ends, and the check below reports the failure.
  while (state->connection_manager->blocking_read()->size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state->connection_manager->blocking_read()->size(), 2u);  // app_db, embedded_duckdb
  const auto page = select_internal("page", "SELECT 2 AS n");
  ASSERT_TRUE(page.ok) << page.value.dump();
}

TEST_F(EmbeddedDuckdbCommands, CancelStopsTheQueryAndTheClientStaysUsable) {
  // A count over 100,000,000,000 rows runs long enough that the cancel arrives while it is still
  // working.
  auto running = testing::start(db::select_internal(*state, "embedded_duckdb",
                                                    "SELECT count(*) FROM range(100000000000) a", {}, "long", std::nullopt));
  // A cancel finds its query by the operation id, so it must not be sent before the id is
  // registered.
  testing::wait_registered(*state, "long");
  const auto cancelled = call("cancel_db_operation", {{"operationId", "long"}});
  EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(running.get(), "operation_cancelled_by_user");
  // The same connection is asked again: a cancel must end the query without leaving the client or
  // its worker stuck.
  const auto after = select_internal("after", "SELECT 1 AS one");
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value["rows"], json::parse(R"([{"one":"1"}])"));
}

// Kept selects that DuckDB writes in several row groups: the whole result in
// order with one event; a failure after the first row groups or a cancel while
// they are written leaves no event and no file.
class KeptDuckdbSelect : public EmbeddedDuckdbCommands {
 protected:
  fs::path file(const std::string& op) { return *db::query_result_file_path(app, op, db::QueryResultDir::Cache); }
  // The path as a quoted SQL literal. The cache folder's name has an apostrophe, so pasting the
  // bare path into a query would break it.
  std::string scan(const std::string& op) { return database::duckdb_literal(file(op).string()); }
  // The names in the results folder, sorted.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    // The name "x" is only a way to the folder and no such file is needed. Hidden temporary files
    // are listed too, so a leftover one shows up in the comparisons.
    for (const auto& e : fs::directory_iterator(file("x").parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  json rows_of(const std::string& query) {
    const auto answer = select_internal("check", query);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value["rows"];
  }
};

TEST_F(KeptDuckdbSelect, AResultOfSeveralRowGroupsArrivesWholeAndInOrder) {
  const auto answer = select("big", "SELECT range AS n, md5(range::VARCHAR) AS h FROM range(130000)", true);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  const json& r = events[0].second;
  EXPECT_EQ(r["total_rows"], 130000);
  EXPECT_EQ(r["rows_to"], 1000);
  EXPECT_EQ(r["rows"][999][0], "999");
  // The file's first column is named "0" and holds range, which counts from 0 like
  // file_row_number. A row out of place would differ from its number and be counted as moved.
  EXPECT_EQ(rows_of("SELECT count(*) AS rows, count(*) FILTER (WHERE \"0\" <> file_row_number) AS moved FROM "
                    "read_parquet(" + scan("big") + ", file_row_number = true)"),
            json::parse(R"([{"rows":"130000","moved":"0"}])"));
  // The metadata has a row for each column of each row group, so with two columns a plain count
  // would pass 1 even for a single group. Counting distinct ids avoids that.
  EXPECT_EQ(rows_of("SELECT count(DISTINCT row_group_id) > 1 AS several FROM parquet_metadata(" + scan("big") + ")"),
            json::parse(R"([{"several":"true"}])"));
}

// The event's first rows stop before the first row whose text passes 8 MiB
// in all; the rest is read from the file, as the page does.
TEST_F(KeptDuckdbSelect, FirstRowsOfLargeCellsStopAtTheByteBound) {
  struct Case {
    const char* op;
    int cell_bytes;
    int carried;
  };
  // A row's text is its one-digit number and its cell: eight 1 MiB rows pass 8 MiB by 8 bytes.
  for (const Case c : {Case{"mib", 1 << 20, 7}, Case{"huge", 9 << 20, 0}}) {
    SCOPED_TRACE(c.op);
    const auto answer = select(c.op, "SELECT range AS n, repeat('x', " + std::to_string(c.cell_bytes) +
                                         ") AS cell FROM range(9)", true);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    const json& r = events[0].second;
    EXPECT_EQ(r["total_rows"], 9);
    // rows_to is the end of the carried rows, not the last one's index: 7 stands for rows 0 to 6.
    EXPECT_EQ(r["rows_to"], c.carried);
    ASSERT_EQ(r["rows"].size(), static_cast<size_t>(c.carried));
    for (int i = 0; i < c.carried; i++) {
      EXPECT_EQ(r["rows"][i][0], std::to_string(i));
      EXPECT_EQ(r["rows"][i][1].get<std::string>().size(), static_cast<size_t>(c.cell_bytes));
    }
    // Reads the first row that the event left out, number 7 or number 0, to show that the file
    // holds it with its full cell.
    EXPECT_EQ(rows_of("SELECT \"0\" AS n, length(\"1\") AS len FROM read_parquet(" + scan(c.op) + ") OFFSET " +
                      std::to_string(c.carried) + " LIMIT 1"),
              json::array({{{"n", std::to_string(c.carried)}, {"len", std::to_string(c.cell_bytes)}}}));
  }
}

TEST_F(KeptDuckdbSelect, AFailureAfterTheFirstRowGroupsLeavesNoFile) {
  // The error comes at row 400,000, well past the 130,000 rows that fill more than one row group
  // above, so part of the result has been written by then.
  const auto answer = select(
      "late", "SELECT CASE WHEN range = 400000 THEN error('late failure') ELSE md5(range::VARCHAR) END AS h "
              "FROM range(500000)", true);
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.value.dump().find("late failure"), std::string::npos) << answer.value.dump();
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(testing::result_file_left(file("late")));
}

// A write stopped midway, by a cancel or by the worker's death, leaves
// nothing. While it ran, the rows went to a hidden temporary name only: a
// kill of the app then leaves no half file under the result's name either.
TEST_F(KeptDuckdbSelect, AWriteStoppedMidwayLeavesNoFile) {
  struct Case {
    std::string op;
    bool kill_worker;
    const char* answer;
  };
  // Both cases use the same folder, so the results of the selects that follow each stopped write
  // add up here.
  std::vector<std::string> kept;
  for (const Case& c : {Case{"endless", false, "operation_cancelled_by_user"},
                        Case{"doomed", true,
                             "An unexected error occurred: the Python worker stopped (signal: 9 (SIGKILL))"}}) {
    SCOPED_TRACE(c.op);
    // Started directly and not through the command table, which gives a future to wait on while
    // this thread watches the folder.
    auto running = testing::start(db::select(app, *state, "embedded_duckdb", "SELECT md5(range::VARCHAR) AS h FROM "
                                             "range(100000000000)", {}, c.op, std::nullopt, true,
                                             db::QueryResultDir::Cache, false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stopping the write before it has begun would prove nothing about leftovers, so the test
    // waits until a file has been started.
    while (!testing::result_file_begun(file(c.op))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no result file was started";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The half-written result must not be visible under its final name at this point, since a
    // reader would take it for a whole one.
    EXPECT_FALSE(fs::exists(file(c.op)));
    if (c.kill_worker) {
      const auto killed = worker_pids();
      ASSERT_FALSE(killed.empty());
      // Every listed worker is killed, as the list does not tell which of them serves the embedded
      // connection.
      for (pid_t pid : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      ASSERT_TRUE(call("cancel_db_operation", {{"operationId", c.op}}).ok);
    }
    // Blocks until the stopped select answers. The file is looked for only after that, so its
    // removal has to be finished before the answer is given.
    EXPECT_EQ(running.get(), c.answer);
    EXPECT_FALSE(testing::result_file_left(file(c.op)));
    // The next select runs once the worker has stopped the write: the file
    // has not come back meanwhile.
    const std::string after = c.op + "_after";
    ASSERT_TRUE(select(after, "SELECT 1 AS one", true).ok);
    EXPECT_FALSE(testing::result_file_left(file(c.op)));
    const auto events = take_events();
    // The one event belongs to the select that followed: the stopped one must not have sent its
    // own.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, after);
    kept.push_back(after);
    // folder() returns sorted names, so this list is sorted too: "doomed_after" is added second
    // but comes first.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(folder(), kept);
  }
}

// A kept result is the folder's only file once written, under its own name
// alone, also when it replaces an earlier result of the same operation id.
TEST_F(KeptDuckdbSelect, AWholeResultIsTheOnlyFileLeft) {
  // The second pass writes 3 rows over the 130,000 of the first under the same id. The count read
  // back shows whether the old file was really replaced.
  for (const char* count : {"130000", "3"}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(select("whole", std::string("SELECT range AS n FROM range(") + count + ")", true).ok);
    EXPECT_EQ(folder(), std::vector<std::string>{"whole"});
    EXPECT_EQ(rows_of("SELECT count(*) AS n FROM read_parquet(" + scan("whole") + ")"),
              json::array({{{"n", count}}}));
  }
}

TEST_F(EmbeddedDuckdbCommands, AWorkerKilledMidQueryAnswersItAndTheNextQueryStartsAnother) {
  // Opens the embedded connection first, so that a worker process is running and the kill below
  // hits a query and not the setup.
  const auto warm = select_internal("warm", "SELECT 1");
  ASSERT_TRUE(warm.ok) << warm.value.dump();
  auto doomed = testing::start(db::select_internal(*state, "embedded_duckdb",
                                                   "SELECT count(*) FROM range(100000000000) a", {}, "doomed", std::nullopt));
  testing::wait_registered(*state, "doomed");
  const auto killed = worker_pids();
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A bounded wait comes before the get, which would otherwise block for good if the worker's
  // death left the query unanswered.
  ASSERT_EQ(doomed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the pending query was never answered";
  EXPECT_EQ(doomed.get(), "An unexected error occurred: the Python worker stopped (signal: 9 (SIGKILL))");
  // The id must be released on this way out as well, or the dead query would still be listed as
  // running.
  EXPECT_FALSE(testing::registered(*state, "doomed"));

  const auto after = select_internal("after", "SELECT 2 AS two");
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value["rows"], json::parse(R"([{"two":"2"}])"));
  // None of the killed process ids may be among the running workers, so the answer came from a new
  // process.
  for (pid_t pid : worker_pids()) EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0);
  // The new worker's connection was set up again.
  expect_embedded_threads("threads");
}

TEST_F(EmbeddedDuckdbCommands, TypeCastsForTheQueryCache) {
  const auto casts = call("get_duckdb_query_cache_type_casts",
                          {{"columns", {{{"mapped_name", "\"0\""}, {"type", "BIGINT"}},
                                        {{"mapped_name", "\"1\""}, {"type", "VARCHAR"}}}}});
  ASSERT_TRUE(casts.ok) << casts.value.dump();
  ASSERT_EQ(casts.value.size(), 2u);
  for (const auto& cast : casts.value) {
    ASSERT_TRUE(cast.is_string());
  }
  // The casts come back in the order of the request, each naming its own column: "0" in the first
  // and "1" in the second.
  EXPECT_NE(casts.value[0].get<std::string>().find("\"0\""), std::string::npos) << casts.value.dump();
  EXPECT_NE(casts.value[1].get<std::string>().find("\"1\""), std::string::npos) << casts.value.dump();
}

// A stand-in worker: a QueryReturn is answered with its query text as the
// error, a Connect of "refused" with an error and of "odd" with another
// reply kind. Every request's kind goes to <dir>/<conn_id>.log.
const char* kStandIn = R"(
started()
for line in sys.stdin:
    req = json.loads(line)
    rid, d = req["id"], req["data"]
    with open(os.path.join(LOG_DIR, d.get("conn_id", "none") + ".log"), "a") as log:
        log.write(d["type"] + "\n")
    def err(text):
        send({"id": rid, "data": {"Err": {"message": text, "is_unexpected": False}}})
    def ok(kind):
        send({"id": rid, "data": {"Ok": {"type": kind}}})
    if d["type"] == "Connect":
        if d["conn_id"] == "refused":
            err("connect refused")
        elif d["conn_id"] == "odd":
            ok("DisconnectSuccess")
        else:
            ok("ConnectSuccess")
    elif d["type"] == "QueryReturn":
        err(d["query"])
    elif d["type"] == "DisconnectClient":
        ok("DisconnectSuccess")
)";

// These tests look at the requests a client sends and not at query results, so the worker is a
// script that logs each request and gives fixed replies.
class StandInWorker : public ::testing::Test {
 protected:
  // One stand-in for the whole run, like the worker it stands for; its folder
  // outlives every test.
  void SetUp() override {
    static auto* dir = new python_manager::testing::TempDir();
    // The folder's path is put into the script as a JSON string, whose quotes and escapes make it
    // a Python literal as well.
    static DuckdbWorker* worker = new DuckdbWorker(worker_program(
        dir->script("stand_in", "LOG_DIR = " + json(dir->path().string()).dump() + "\n" + kStandIn)));
    log_dir_ = dir->path().string();
    database::set_duckdb_worker(worker);
  }
  void TearDown() override { database::set_duckdb_worker(nullptr); }

  // The request kinds logged for `conn_id`, waiting up to 10 s for `expected`.
  std::string requests(const std::string& conn_id, const std::string& expected = "") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    do {
      std::ifstream in(fs::path(log_dir_) / (conn_id + ".log"));
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      if (expected.empty() || text == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
  }

  std::string log_dir_;
};

TEST_F(StandInWorker, ReconnectOnlyOnTheExactText) {
  struct Case {
    const char* conn_id;
    const char* worker_error;
    const char* answer;
    const char* requests;
  };
  // In "twice" the retried query fails with the same text, which is then the answer: one reconnect
  // and no loop. A capital letter, a leading space or a final full stop each prevent the
  // reconnect. In "refused" the failed connect's error replaces the query's, and the query is not
  // sent again.
  const Case cases[] = {
      {"twice", "client not found", "client not found", "QueryReturn\nConnect\nQueryReturn\n"},
      {"capital", "Client not found", "Client not found", "QueryReturn\n"},
      {"leading", " client not found", " client not found", "QueryReturn\n"},
      {"trailing", "client not found.", "client not found.", "QueryReturn\n"},
      {"refused", "client not found", "connect refused", "QueryReturn\nConnect\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn_id);
    // Built directly, without connecting, so the first request logged for the id is the query
    // itself.
    const DuckDbClient client(c.conn_id, std::nullopt, std::nullopt, std::nullopt, true);
    EXPECT_EQ(outcome_text(run(client.select_json_value_lists(c.worker_error, {}, runtime::CancellationToken()))),
              c.answer);
    EXPECT_EQ(requests(c.conn_id), c.requests);
  }
}

TEST_F(StandInWorker, AFailedConnectDisconnectsThePair) {
  // A reply of another kind is an error for the caller, though the worker may hold the pair by
  // then, so the client must also ask it to disconnect.
  EXPECT_EQ(outcome_text(run(DuckDbClient::connect_in_memory("odd", std::nullopt, std::nullopt,
                                                             runtime::CancellationToken()))),
            "Received unexpected message");
  // The disconnect may be sent after the caller has its error, so this check waits for the whole
  // expected text.
  EXPECT_EQ(requests("odd", "Connect\nDisconnectClient\n"), "Connect\nDisconnectClient\n");
}

}  // namespace
}  // namespace veltrane
