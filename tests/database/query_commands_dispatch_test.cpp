// The query commands through the app's command table on the internal SQLite
// database, as the front end's start-up runs its migrations (scripts with
// BEGIN/COMMIT, rows as objects), and the select's event and result file, in
// a private cache and data directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "commands/dispatcher.hpp"
#include "database/result_paths.hpp"
#include "commands/test_app.hpp"
#include "query_test_support.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using nlohmann::json;

// Reaches the commands the way the page does, by name with JSON arguments. gtest builds a new
// fixture for each test, so tables, result files and recorded events never carry over from one
// test to the next.
class QueryDispatch : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so dir and app can be used here. The
  // two variables are set before the result directories are asked for, which keeps those under
  // dir.
  QueryDispatch() {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    // Created up front because a test below writes files straight into the cache directory, and an
    // ofstream does not create missing parents.
    for (auto d : {db::QueryResultDir::Cache, db::QueryResultDir::Persistent}) {
      std::filesystem::create_directories(db::query_result_dir(app, d));
    }
    // The opened client moves into a mutex shared with the state; once the app manages that state,
    // the commands reach this database as "app_db" with no client id.
    auto client = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    app.manage(std::make_shared<db::DbState>(
        testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client)))));
  }
  // Takes args by value, so the const rows of the case tables are copied for the call and stay
  // intact for a later check.
  commands::testing::Answer call(const std::string& name, json args) {
    return commands::testing::call(dispatcher, app, name, std::move(args), false);
  }

  // Dereferences the path without a check, so op must be an id that the path function accepts.
  std::filesystem::path result_file(const std::string& op, db::QueryResultDir d = db::QueryResultDir::Cache) {
    return *db::query_result_file_path(app, op, d);
  }
  // Takes and empties the list in one step under the backend's mutex, so each call returns just
  // the events sent since the call before.
  std::vector<std::pair<std::string, json>> take_events() {
    std::lock_guard lock(backend->mutex);
    return std::exchange(backend->events, {});
  }

  // Declared first and so destroyed last, after the app handle that was given the database opened
  // inside it.
  veltrane::testing::TempDir dir;
  commands::CommandDispatcher dispatcher{commands::default_services()};
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  // Must stay below backend: members are initialised in declaration order, and this one copies the
  // pointer.
  shell::AppHandle app{backend};
};

TEST_F(QueryDispatch, MigrationsThenObjectRows) {
  // A null clientId means the same as leaving the key out, as the later scripts on app_db do.
  const auto migrated = call("execute_batch", {{"connId", "app_db"},
                                               {"query", "BEGIN; CREATE TABLE _migration(id INTEGER, name TEXT); "
                                                         "INSERT INTO _migration VALUES (1, 'init'), (2, NULL); COMMIT;"},
                                               {"operationId", "m1"},
                                               {"clientId", nullptr}});
  ASSERT_TRUE(migrated.ok) << migrated.value.dump();
  EXPECT_EQ(migrated.value, nullptr);

  // The bind value is a string, yet the comparison is numeric: the INTEGER affinity of id turns
  // "0" into 0, so ids 1 and 2 both pass.
  const auto rows = call("select_internal", {{"connId", "app_db"},
                                             {"query", "SELECT id, name FROM _migration WHERE id > ? ORDER BY id"},
                                             {"bindValues", {"0"}},
                                             {"operationId", "m2"}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  // Integers come back as text and NULL as a JSON null, while the declared column type is reported
  // beside them.
  EXPECT_EQ(rows.value, json::parse(R"({"columns":[
      {"name":"id","type":"INTEGER","oid":null,"is_binary":false},
      {"name":"name","type":"TEXT","oid":null,"is_binary":false}],
    "rows":[{"id":"1","name":"init"},{"id":"2","name":null}]})"));

  // A failing statement answers the engine's text.
  const auto failed = call("execute_batch", {{"connId", "app_db"},
                                             {"query", "BEGIN; INSERT INTO _migration VALUES (3, 'x'); SELEC; COMMIT;"},
                                             {"operationId", "m3"}});
  EXPECT_FALSE(failed.ok);
  // Searches for a part of the message, since SQLite also names the token it stumbled on.
  EXPECT_NE(failed.value.get<std::string>().find("syntax error"), std::string::npos) << failed.value.dump();
}

// The answer's value must equal the whole error text, and each failure must carry its own log
// level.
TEST_F(QueryDispatch, ErrorsAnswerTheirDisplayText) {
  struct Case {
    const char* command;
    json args;
    const char* text;
    log::Level logged_at;
  };
  // The first case fails on the connection id. The second names a loaded connection but adds a
  // client id it was not loaded under, so the pair is not found.
  const Case cases[] = {
      {"select_internal", {{"connId", "x"}, {"query", "SELECT 1"}, {"bindValues", json::array()}, {"operationId", "o"}},
       "client None for database x not loaded", log::Level::Warn},
      {"execute_batch", {{"connId", "app_db"}, {"query", "SELECT 1"}, {"operationId", "o"}, {"clientId", "c"}},
       "client Some(\"c\") for database app_db not loaded", log::Level::Warn},
      // The operation ended before its cancel came: a race, not a fault.
      {"cancel_db_operation", {{"operationId", "o"}}, "Already cancelled.", log::Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.text);
    EXPECT_EQ(a.failure_level, c.logged_at);
  }
}

// Refused before the statement runs: SQL holding a NUL character (SQLite
// would run the text before it, a WHERE cut short), and a select whose
// operation id names no event or file.
TEST_F(QueryDispatch, RefusedStatementsRunNothing) {
  // These two rows are the witness: the count at the end shows whether any refused DELETE ran.
  ASSERT_TRUE(call("execute_batch", {{"connId", "app_db"},
                                     {"query", "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2);"},
                                     {"operationId", "setup"}})
                  .ok);
  // The NUL is appended as a char because a literal holding it would end there when converted to a
  // string. Cut at the NUL, the statement would delete the row with x = 1; read whole, it matches
  // nothing.
  const std::string cut = std::string("DELETE FROM t WHERE x = 1") + '\0' + " AND 1 = 0";
  // The offset counts from zero: the text before the NUL is 25 characters long, bytes 0 to 24.
  const std::string nul = "The SQL text holds a NUL character (at byte 25), which no engine can run: it was not sent";
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  // The last case holds sound SQL that would empty the table, so its operation id alone must cause
  // the refusal.
  const Case cases[] = {
      {"execute_batch", {{"connId", "app_db"}, {"query", cut}, {"operationId", "n1"}}, nul},
      {"select_internal", {{"connId", "app_db"}, {"query", cut}, {"bindValues", json::array()}, {"operationId", "n2"}},
       nul},
      {"select",
       {{"connId", "app_db"}, {"query", cut}, {"bindValues", json::array()}, {"operationId", "n3"}, {"persist", false},
        {"dir", "Cache"}, {"noPreparedStatements", false}},
       nul},
      {"select",
       {{"connId", "app_db"}, {"query", "DELETE FROM t"}, {"bindValues", json::array()}, {"operationId", "../n4"},
        {"persist", false}, {"dir", "Cache"}, {"noPreparedStatements", false}},
       "Invalid operation id: ../n4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.text);
  }
  // Still 2: the cut DELETE would have left 1 and the unfiltered one 0.
  const auto rows = call("select_internal", {{"connId", "app_db"},
                                             {"query", "SELECT count(*) AS n FROM t"},
                                             {"bindValues", json::array()},
                                             {"operationId", "count"}});
  EXPECT_EQ(rows.value["rows"], json::parse(R"([{"n":"2"}])"));
  EXPECT_TRUE(take_events().empty());
}

// Follows one result from the select through its event and file to the clearing of that file.
TEST_F(QueryDispatch, SelectSendsItsEventAndKeepsItsFileUntilCleared) {
  ASSERT_TRUE(call("execute_batch", {{"connId", "app_db"},
                                     {"query", "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('a'), (NULL), ('');"},
                                     {"operationId", "setup"}})
                  .ok);
  // Ordering by rowid gives the rows in insertion order, and the directory matches the default of
  // result_file, so both look at the same file.
  const auto select = [&](const std::string& op, bool persist, const char* query = "SELECT x FROM t ORDER BY rowid") {
    return call("select", {{"connId", "app_db"},
                           {"query", query},
                           {"bindValues", json::array()},
                           {"operationId", op},
                           {"persist", persist},
                           {"dir", "Cache"},
                           {"noPreparedStatements", false}});
  };
  // The event carries rows as arrays in column order, not as objects keyed by name; NULL and the
  // empty string must stay distinct.
  const json expected_rows = json::array({json::array({"a"}), json::array({nullptr}), json::array({""})});

  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persist" : "not persisted");
    const std::string op = persist ? "kept" : "shown";
    const auto answer = select(op, persist);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // The rows travel in the event, so the command itself answers null.
    EXPECT_EQ(answer.value, nullptr);
    const auto events = take_events();
    // take_events emptied the list in the round before, so this counts the current select alone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, op);
    EXPECT_EQ(events[0].second["operation_id"], op);
    EXPECT_EQ(events[0].second["total_rows"], 3);
    EXPECT_EQ(events[0].second["rows"], expected_rows);
    // One check for both rounds: the file must exist with persist and must be absent without it.
    EXPECT_EQ(std::filesystem::exists(result_file(op)), persist);
  }

  // A failing select sends nothing.
  const auto failed = select("bad", true, "SELECT nope FROM t");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(take_events().empty());

  const auto clear = [&](const std::string& op) {
    return call("clear_result_cache", {{"operationId", op}, {"dir", "Cache"}});
  };
  // "kept" is the file that the persisting round left behind.
  EXPECT_TRUE(clear("kept").ok);
  EXPECT_FALSE(std::filesystem::exists(result_file("kept")));
  // A file that is not there: still null.
  EXPECT_EQ(clear("kept").value, nullptr);
  // A large file is removed by the command's task rather than at once on
  // the caller's thread: gone all the same when the answer comes.
  std::ofstream(result_file("large")) << std::string(3 << 20, 'x');
  // 3 << 20 is 3,145,728 bytes. The temporary ofstream closes at the end of its own statement, so
  // the file is complete before the clear starts.
  EXPECT_EQ(clear("large").value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(result_file("large")));
  // Ids that are not plain file names are refused and delete nothing.
  std::ofstream(result_file("keep-me")) << "x";
  for (const char* bad : {"..", "../results/keep-me", "a/b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(clear(bad).ok);
  }
  // Shows that the refusals had no effect on a file present during every one of them.
  EXPECT_TRUE(std::filesystem::exists(result_file("keep-me")));
}

}  // namespace
}  // namespace veltrane
