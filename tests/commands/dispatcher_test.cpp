// The command table: name matching, the argument rule over all 43 commands,
// injected state, answers, and the decoded values that reach the works.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/json.hpp"
#include "core/log/logger.hpp"
#include "core/runtime/runtime.hpp"
#include "database/connection_secrets.hpp"
#include "db/query_result_internal.hpp"
#include "db/settings_store.hpp"
#include "test_app.hpp"

namespace veltrane::commands {
namespace {

using nlohmann::json;
using testing::Answer;

// Works that record what they were given and succeed.
struct Log {
  // Guards last, because a work may record from whichever thread runs it while the test thread
  // reads.
  std::mutex mutex;
  // Holds just the newest record. Each put replaces it, and a work that records nothing leaves the
  // value of an earlier call standing, so read it straight after the call under test.
  json last;
  void put(json v) {
    std::lock_guard lock(mutex);
    last = std::move(v);
  }
  // Returns a copy made under the lock. Indexing the result, as in log.get()["client"], therefore
  // works on the copy, and a key it lacks is added there as null without touching last.
  json get() {
    std::lock_guard lock(mutex);
    return last;
  }
};

// Turns an absent value into JSON null and leaves an empty string as "", so a test can tell "not
// given" from "given but empty".
json opt(const Opt& v) { return v ? json(*v) : json(); }

// Keeps only a reference to the Log, which must outlive the service. The fixture declares its log
// before the dispatcher for that reason, since members are destroyed in reverse order.
struct RecConnections : ConnectionService {
  explicit RecConnections(Log& l) : log(l) {}
  Log& log;
  Work<void> connect(AppHandle&, DbState, std::string conn_id, DbConnectDetailsLoad details, Opt xml,
                     std::string op, Opt client) override {
    // index() is the position of the variant's alternative, so the record shows which kind of
    // details was decoded. Sqlite details give 2, which ConnectionArguments checks.
    log.put({{"connId", conn_id}, {"type", details.value.index()}, {"xml", opt(xml)}, {"op", op}, {"client", opt(client)}});
    co_return ok();
  }
  Work<void> connect_with_password(AppHandle&, DbState, std::string, DbConnectDetailsLoad, Opt pw, Opt sslpw,
                                   Opt sshpw, Opt passphrase, std::string, Opt) override {
    // Four strings or nulls in a braced list become a JSON array in parameter order, so a password
    // decoded into the wrong parameter shows up as a value in the wrong place.
    log.put({opt(pw), opt(sslpw), opt(sshpw), opt(passphrase)});
    co_return ok();
  }
  Work<void> connect_in_memory(AppHandle&, DbState, ConnectionType type, std::string, Opt, std::string) override {
    log.put(static_cast<int>(type));
    co_return ok();
  }
  // Records handed over as (sorted) JSON values, as the works do.
  Work<json> create_or_update_connection(AppHandle&, DbState, DbConnectDetailsCreate, Opt, std::string) override {
    // The alternative is set by index because the file details carry only a name, a path and a
    // flag. The "type":"sqlite" that the page text expects comes from position 2, not from a
    // field.
    database::DbConnectDetailsWithId saved{"c1", {}};
    saved.details.value.emplace<2>(database::ConnectDetailsLoadFile{"n", "/p", false});
    co_return veltrane::json::to_value(saved);
  }
  // Two passwords are set and two are not, so the page text must show the missing ones as null
  // members instead of dropping them.
  Work<json> get_connection_passwords(AppHandle&, DbState, std::string) override {
    co_return veltrane::json::to_value(database::ConnectionPasswords{"pw", std::nullopt, "ssh", std::nullopt});
  }
  // Works only the argument rule reaches: they succeed with nothing.
  Work<void> update_saved_connection(AppHandle&, DbState, std::string, DbConnectDetailsCreate) override {
    co_return ok();
  }
  Work<void> delete_saved_connection(AppHandle&, DbState, std::string) override { co_return ok(); }
  Work<json> list_saved_connections_legacy(AppHandle&, DbState) override { co_return json::array(); }
  Work<void> disconnect(AppHandle&, DbState, std::string, Opt) override { co_return ok(); }
  Work<void> disconnect_all(AppHandle&, DbState) override { co_return ok(); }
};

struct RecQueries : QueryService {
  explicit RecQueries(Log& l) : log(l) {}
  Log& log;
  // The query steers the failures: "cancel", "fail:<the engine's text>".
  Work<void> select(AppHandle&, DbState, std::string conn_id, std::string query, database::DbRow binds,
                    std::string op, Opt client, bool persist, db::QueryResultDir dir, bool no_prepared) override {
    // Both steered failures return before log.put, so after one of them the log still holds the
    // record of an earlier call.
    if (query == "cancel") co_return Error::operation_cancelled_by_user();
    // Drops the five characters of "fail:" and uses the rest, line breaks included, as the error
    // text.
    if (query.starts_with("fail:")) co_return Error::generic(query.substr(5));
    // Starts as an array so that an empty bind list is recorded as [] and not as null. A null bind
    // stays null in its place.
    json b = json::array();
    for (const auto& v : binds) b.push_back(opt(v));
    log.put({{"connId", conn_id}, {"query", query}, {"binds", b}, {"op", op}, {"client", opt(client)},
             {"persist", persist}, {"dir", dir == db::QueryResultDir::Cache ? "Cache" : "Persistent"},
             {"noPrepared", no_prepared}});
    co_return ok();
  }
  Work<json> select_internal(AppHandle&, DbState, std::string, std::string, database::DbRow, std::string,
                             Opt) override {
    // The columns are listed b before a to show that their order is kept, while the keys of a row
    // come out sorted. Column a also has no type and no oid, which must be written as null.
    db::QueryResultInternal result;
    result.columns = {{"b", "INTEGER", 23, false}, {"a", std::nullopt, std::nullopt, true}};
    result.rows = {{{"b", "1"}, {"a", std::nullopt}}};
    co_return veltrane::json::to_value(result);
  }
  // Works only the argument rule reaches: they succeed with nothing.
  Work<void> execute_batch(AppHandle&, DbState, std::string, std::string, std::string, Opt) override { co_return ok(); }
  Work<void> cancel_db_operation(AppHandle&, DbState, std::string) override { co_return ok(); }
  Work<void> clear_result_cache(AppHandle&, std::string, db::QueryResultDir) override { co_return ok(); }
};

struct RecJupyter : JupyterService {
  explicit RecJupyter(Log& l) : log(l) {}
  Log& log;
  Work<nlohmann::ordered_json> jupyter_execute_code(AppHandle&, std::string, std::string, std::string,
                                                    std::optional<uint64_t> timeout) override {
    // Keeps a missing timeout (null) apart from a timeout of 0, which the tests treat as two
    // different requests.
    log.put(timeout ? json(*timeout) : json());
    co_return nlohmann::ordered_json();
  }
  Work<nlohmann::ordered_json> jupyter_completion(std::string, std::string, std::string, uint64_t cursor) override {
    // Recorded as an unsigned 64-bit number, so even UINT64_MAX can be compared exactly. A double
    // could not hold it.
    log.put(cursor);
    co_return nlohmann::ordered_json{{"Shell", "reply"}};
  }
};

struct RecEtl : EtlService {
  explicit RecEtl(Log& l) : log(l) {}
  Log& log;
  Work<void> run_etl(AppHandle&, DbState, EtlConfig c) override {
    // Records a sample of the fields: a plain string, the optional state, the map of streams, and
    // conn_id, which is the last field when the config is sent as an array.
    log.put({{"run_id", c.run_id}, {"state", opt(c.state)}, {"streams", c.stream_to_raw_table_names}, {"conn_id", c.conn_id}});
    co_return ok();
  }
  Work<std::vector<std::string>> run_etl_check(AppHandle&, EtlConfigCheckAndDiscover c) override {
    // Echoes two decoded fields back as the answer, so the test needs no log entry to see that the
    // config arrived.
    co_return std::vector<std::string>{c.source_image, c.source_config};
  }
  Work<std::vector<std::string>> run_etl_discover(AppHandle&, EtlConfigCheckAndDiscover c) override {
    co_return std::vector<std::string>{c.source_image};
  }
  Work<void> cancel_etl_run(AppHandle&, DbState, std::string) override { co_return ok(); }
  Work<void> check_docker(AppHandle&) override { co_return ok(); }
  Work<void> docker_kill(AppHandle&, std::vector<std::string> ids) override {
    log.put(ids);
    co_return ok();
  }
};

struct RecPython : PythonService {
  explicit RecPython(Log& l) : log(l) {}
  Log& log;
  // The command text steers the fakes: "sleep:N", "throw", "bad-utf8".
  Work<std::vector<std::string>> run_python_script(AppHandle&, std::string, std::string command) override {
    // "sleep:400" suspends the work for 400 milliseconds and then goes on to the last line, which
    // answers with the command text itself. Other calls can finish during the wait.
    if (command.rfind("sleep:", 0) == 0) co_await runtime::sleep_for(std::chrono::milliseconds(std::stoi(command.substr(6))));
    // A thrown exception, unlike a returned Error, has to be caught on the way out. The dispatcher
    // answers it as an internal error that names the command.
    if (command == "throw") throw std::runtime_error("boom");
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the work succeeds and the failure comes
    // only when its value is turned into JSON text.
    if (command == "bad-utf8") co_return std::vector<std::string>{"\xff\xfe"};
    co_return std::vector<std::string>{command};
  }
  Work<int32_t> run_python_m(AppHandle&, std::string, std::vector<std::string>, std::string) override { co_return 0; }
  Work<python_manager::CommandOutput> run_python_m_sync(AppHandle&, std::string, std::vector<std::string>) override {
    // The exit code is not zero on purpose: the command still answers ok, and the code is merely
    // part of the value.
    co_return python_manager::CommandOutput{{"out"}, {}, 3};
  }
  // Hands the request back unchanged and records globals as null, false or true, so an omitted
  // flag is not mistaken for false.
  Work<json> python_lib_command(AppHandle&, Opt session, json request, std::optional<bool> globals) override {
    log.put({{"session", opt(session)}, {"request", request}, {"globals", globals ? json(*globals) : json()}});
    co_return request;
  }
};

// Passes the base class an in-memory secrets store and answers pick_file without a dialog, as if
// nothing had been chosen. The other utility commands run the real code, so the file commands act
// on real paths.
struct TestUtil : UtilService {
  TestUtil() : UtilService(std::make_shared<secrets::MemorySecretsStore>()) {}
  Work<std::optional<std::string>> pick_file(AppHandle&) override { co_return std::nullopt; }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Starts from the default services and swaps six of them for the fakes above, so commands served
  // by the rest still run their real code. The five recording fakes share one log.
  DispatcherTest() {
    Services s = default_services();
    s.connections = std::make_shared<RecConnections>(log);
    s.queries = std::make_shared<RecQueries>(log);
    s.jupyter = std::make_shared<RecJupyter>(log);
    s.etl = std::make_shared<RecEtl>(log);
    s.python = std::make_shared<RecPython>(log);
    s.util = std::make_shared<TestUtil>();
    dispatcher = std::make_unique<CommandDispatcher>(s);
    auto client = database::SqliteClient::connect(":memory:", std::nullopt);
    auto app_db = std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client));
    // State-taking commands answer with the "not managed" text unless a DbState is registered
    // here. The manager gets the in-memory SQLite client as its application database, which calls
    // can reach under the connection id "app_db".
    app.manage(std::make_shared<DbState>(DbState{
        std::make_shared<runtime::RwLock<database::ConnectionManager>>(nullptr, std::move(app_db)),
        std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>()}));
  }

  Answer call(const std::string& name, json args, bool is_bytes = false) {
    return testing::call(*dispatcher, app, name, std::move(args), is_bytes);
  }
  // The rejection text for `key`, or "" when the call got past decoding.
  std::string rejection(const std::string& name, json args) {
    const Answer a = call(name, std::move(args));
    // An unknown command must fail the test here, since its empty answer would otherwise come back
    // as "" and pass for accepted arguments.
    EXPECT_TRUE(a.handled) << name;
    // Only texts that begin with "invalid args" count as rejections. A work that decodes its
    // arguments and then fails, such as remove_file on a missing path, still gives "". The string
    // check comes first because get<std::string> throws on other types.
    if (!a.ok && a.value.is_string() && a.value.get<std::string>().rfind("invalid args", 0) == 0)
      return a.value.get<std::string>();
    return "";
  }

  Log log;
  std::unique_ptr<CommandDispatcher> dispatcher;
  // Set up before the constructor body runs, which is what lets that body call app.manage.
  shell::AppHandle app{std::make_shared<testing::RecordingBackend>()};
};

// Builds the full rejection text. For persist, select and "missing field" it gives: invalid args
// `persist` for command `select`: missing field. Tests that know only the start of the reason pass
// a shortened one and compare prefixes.
std::string invalid(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

struct Entry {
  const char* name;
  // Differs from first_required only for python_lib_command, whose optional session id is read
  // before the required requestData.
  const char* first_key;       // first argument read (null: reads none)
  const char* first_required;  // first required argument (null: none)
  // Must match whether the command asks for the DbState, because StateIsInjectedBeforeDecoding
  // expects a different answer for each kind.
  bool takes_state;
  // Arguments that decode without a rejection. The work behind them may still fail.
  json valid;
};

// The form used to connect, which needs has_password. The form used to save, sqlite_create below,
// goes without it.
json sqlite_load() { return {{"type", "sqlite"}, {"name", "n"}, {"path", "/p"}, {"has_password", false}}; }
json sqlite_create() { return {{"type", "sqlite"}, {"name", "n"}, {"path", "/p"}}; }
json etl_config() {
  // In nested braces a list made up of string-led pairs becomes an object, so {{"a", "b"}} here is
  // {"a": "b"} and not an array of arrays.
  return {{"run_id", "r"},       {"source_image", "img"}, {"source_config", "{}"},
          {"configured_catalog", "{}"}, {"destination_schema", "s"}, {"state", nullptr},
          {"stream_to_raw_table_names", {{"a", "b"}}}, {"container_id", "c"}, {"conn_id", "chdb1"}};
}

// The order is part of the contract: it must equal the dispatcher's own table, and tests pick
// entries by position (0 connect, 1 connect_with_password, 13 select, 41 write_local_file). A
// command inserted in the middle means adjusting those numbers.
std::vector<Entry> all_commands() {
  // The process id keeps test processes running side by side off each other's files, yet the path
  // is the same on every call within one process, so a test can build the table again to find the
  // file it wrote.
  const std::string tmp = (std::filesystem::temp_directory_path() / ("dispatch-" + std::to_string(getpid()))).string();
  return {
      {"connect", "connId", "connId", true, {{"connId", "c"}, {"details", sqlite_load()}, {"operationId", "o"}}},
      {"connect_with_password", "connId", "connId", true, {{"connId", "c"}, {"details", sqlite_load()}, {"operationId", "o"}}},
      {"connect_in_memory", "dbType", "dbType", true, {{"dbType", "duckdb"}, {"connId", "c"}, {"operationId", "o"}}},
      {"create_or_update_connection", "details", "details", true, {{"details", sqlite_create()}, {"operationId", "o"}}},
      {"update_saved_connection", "connId", "connId", true, {{"connId", "c"}, {"details", sqlite_create()}}},
      {"delete_saved_connection", "connId", "connId", true, {{"connId", "c"}}},
      {"list_saved_connections_legacy", nullptr, nullptr, true, json::object()},
      {"get_connection_passwords", "connId", "connId", true, {{"connId", "c"}}},
      {"disconnect", "connId", "connId", true, {{"connId", "c"}}},
      {"disconnect_all", nullptr, nullptr, true, json::object()},
      {"mysql_escape_string", "connId", "connId", true, {{"connId", "c"}, {"rawString", "x"}}},
      {"set_named_collections", "connId", "connId", true, {{"connId", "c"}, {"namedCollectionsXml", "<x/>"}}},
      {"get_duckdb_query_cache_type_casts", "columns", "columns", false, {{"columns", json::array()}}},
      {"select", "connId", "connId", true,
       {{"connId", "c"}, {"query", "q"}, {"bindValues", json::array()}, {"operationId", "o"}, {"persist", false},
        {"dir", "Cache"}, {"noPreparedStatements", false}}},
      {"select_internal", "connId", "connId", true,
       {{"connId", "c"}, {"query", "q"}, {"bindValues", json::array()}, {"operationId", "o"}}},
      {"execute_batch", "connId", "connId", true, {{"connId", "c"}, {"query", "q"}, {"operationId", "o"}}},
      {"cancel_db_operation", "operationId", "operationId", true, {{"operationId", "o"}}},
      {"clear_result_cache", "operationId", "operationId", false, {{"operationId", "o"}, {"dir", "Cache"}}},
      {"get_sql_completion_info", "query", "query", false,
       {{"query", ""}, {"dialect", ""}, {"cursorLine", 1}, {"cursorColumn", 1}}},
      {"clickhouse_escape_literal", "value", "value", false, {{"value", "x"}}},
      {"jupyter_start_kernel", "sessionId", "sessionId", false, {{"sessionId", "s"}, {"pythonInterpreterPath", "p"}}},
      {"jupyter_execute_code", "sessionId", "sessionId", false, {{"sessionId", "s"}, {"code", "1"}, {"msgId", "m"}}},
      {"jupyter_cancel_code_execution", "sessionId", "sessionId", false, {{"sessionId", "s"}, {"msgId", "m"}}},
      {"jupyter_kernel_info", "sessionId", "sessionId", false, {{"sessionId", "s"}, {"msgId", "m"}}},
      {"jupyter_stop_kernel", "sessionId", "sessionId", false, {{"sessionId", "s"}, {"msgId", "m"}}},
      {"jupyter_completion", "sessionId", "sessionId", false,
       {{"sessionId", "s"}, {"msgId", "m"}, {"code", "x"}, {"cursorPos", 0}}},
      {"run_etl", "etlConfig", "etlConfig", true, {{"etlConfig", etl_config()}}},
      {"run_etl_check", "etlConfig", "etlConfig", false, {{"etlConfig", etl_config()}}},
      {"run_etl_discover", "etlConfig", "etlConfig", false, {{"etlConfig", etl_config()}}},
      {"cancel_etl_run", "etlRunId", "etlRunId", true, {{"etlRunId", "r"}}},
      {"check_docker", nullptr, nullptr, false, json::object()},
      {"docker_kill", "containerIds", "containerIds", false, {{"containerIds", json::array()}}},
      {"run_python_script", "pythonInterpreterPath", "pythonInterpreterPath", false,
       {{"pythonInterpreterPath", "p"}, {"command", "c"}}},
      {"run_python_m", "pythonInterpreterPath", "pythonInterpreterPath", false,
       {{"pythonInterpreterPath", "p"}, {"commandArgs", json::array()}, {"operationId", "o"}}},
      {"run_python_m_sync", "pythonInterpreterPath", "pythonInterpreterPath", false,
       {{"pythonInterpreterPath", "p"}, {"commandArgs", json::array()}}},
      {"python_lib_command", "maybeJupyterSessionId", "requestData", false, {{"requestData", {{"type", "X"}}}}},
      {"set_keyring_password", "id", "id", false, {{"id", "k"}, {"password", "p"}}},
      {"load_keyring_password", "id", "id", false, {{"id", "k"}}},
      {"delete_keyring_password", "id", "id", false, {{"id", "k"}}},
      {"get_machine_uid", nullptr, nullptr, false, json::object()},
      {"remove_file", "path", "path", false, {{"path", tmp + "-missing"}}},
      {"write_local_file", "path", "path", false, {{"path", tmp}, {"contents", "x"}, {"append", false}}},
      {"pick_file", nullptr, nullptr, false, json::object()},
  };
}

TEST_F(DispatcherTest, TableHoldsEveryCommandOnce) {
  const auto entries = all_commands();
  const auto names = CommandDispatcher::command_names();
  // Must stop the test on a mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(names.size(), entries.size());
  // Comparing by position catches a renamed, repeated or moved command as well as a missing one.
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(names[i], entries[i].name);
}

TEST_F(DispatcherTest, ArgumentRuleOverAllCommands) {
  for (const auto& e : all_commands()) {
    SCOPED_TRACE(e.name);
    const std::string cmd = e.name;
    // Proves that the table's own arguments decode, without which the changed copies below would
    // show nothing.
    EXPECT_EQ(rejection(cmd, e.valid), "");

    // Members no parameter reads are ignored, "app" and "state" included.
    json extra = e.valid;
    extra["app"] = 1;
    extra["state"] = 2;
    // Keys are matched by exact case, so "connid" is just another unread member. The call passes
    // because the correct connId is still there.
    extra["connid"] = "misspelt";
    EXPECT_EQ(rejection(cmd, extra), "");

    // With a bytes payload there are no keys to look up, so the first argument read is the one
    // named, even when it is optional. For python_lib_command that is maybeJupyterSessionId, not
    // requestData.
    const Answer bytes = call(cmd, nullptr, true);
    if (e.first_key) {
      EXPECT_EQ(bytes.value, invalid(e.first_key, cmd, "command " + cmd + " expected a value for key " +
                                                       e.first_key + " but the IPC call used a bytes payload"));
    } else {
      // A command that reads no arguments never notices the payload kind. Its work may succeed or
      // fail, but not with an argument error.
      EXPECT_FALSE(bytes.value.is_string() && bytes.value.get<std::string>().rfind("invalid args", 0) == 0);
    }

    // An array holds no named members, so it is treated like an empty object: optional arguments
    // count as absent and the first required one is reported missing.
    for (const json& empty : {json::object(), json::array({1, 2})}) {
      const std::string text = rejection(cmd, empty);
      if (e.first_required) {
        EXPECT_EQ(text, invalid(e.first_required, cmd, "command " + cmd + " missing required key " + e.first_required));
      } else {
        EXPECT_EQ(text, "");
      }
    }

    if (e.first_required) {
      // A null under a required key is a different error from a missing key: the key was found,
      // but its value has the wrong type.
      json with_null = e.valid;
      with_null[e.first_required] = nullptr;
      const std::string text = rejection(cmd, with_null);
      if (cmd == "python_lib_command") {
        EXPECT_EQ(text, "");  // any JSON takes null
      } else {
        // Compares only the beginning, because what follows "expected" depends on the argument's
        // type. The 0 passed to rfind limits the match to the start of the text.
        EXPECT_EQ(text.rfind(invalid(e.first_required, cmd, "invalid type: null, expected"), 0), 0u) << text;
      }
    }
  }
}

TEST_F(DispatcherTest, StateIsInjectedBeforeDecoding) {
  // A handle on which no DbState has been registered, unlike the fixture's app.
  shell::AppHandle bare(std::make_shared<testing::RecordingBackend>());
  for (const auto& e : all_commands()) {
    SCOPED_TRACE(e.name);
    const Answer a = testing::call(*dispatcher, bare, e.name, json::array());  // undecodable too
    ASSERT_TRUE(a.handled);
    if (e.takes_state) {
      // The array would also fail to decode, so getting this text shows that the state is looked
      // up first. With the steps swapped, connect would complain about connId instead.
      EXPECT_EQ(a.value, state_not_managed_text(e.name));
    } else {
      EXPECT_NE(a.value, state_not_managed_text(e.name));
    }
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Covers wrong case, a trailing blank, a name cut short, a name with an extra character, the
  // empty name and a plugin call. Each must be left unhandled and not answered with an error.
  for (const char* name : {"Connect", "connect ", "connec", "connect_", "SELECT", "", "plugin:store|get"}) {
    EXPECT_FALSE(call(name, json::object()).handled) << name;
  }
}

TEST_F(DispatcherTest, SynchronousCommands) {
  // The input is O'B followed by one backslash. The quote and the backslash are each doubled and
  // the whole is wrapped in quotes, giving 'O''B\\'.
  const Answer esc = call("clickhouse_escape_literal", {{"value", "O'B\\"}});
  EXPECT_TRUE(esc.ok);
  EXPECT_EQ(esc.value, "'O''B\\\\'");

  // Line and column count from 1. In "SELECT t. FROM users t" the t is at column 8 and the dot at
  // 9, so column 10 puts the cursor right after the dot, where completions for t are wanted.
  const Answer info = call("get_sql_completion_info",
                           {{"query", "SELECT t. FROM users t"}, {"dialect", "duckdb"}, {"cursorLine", 1}, {"cursorColumn", 10}});
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.value["suggest_entities_for_identifier"], json::array({"t"}));

  EXPECT_EQ(rejection("get_sql_completion_info", {{"query", "x"}, {"cursorLine", 1}, {"cursorColumn", 1}}),
            invalid("dialect", "get_sql_completion_info",
                    "command get_sql_completion_info missing required key dialect"));
  // 3.0 and 1e3 are whole numbers in value but are stored as floating point, and only JSON
  // integers are taken. The check stops at "invalid" because the wording after it varies with the
  // kind of mistake.
  for (const json& bad : {json(3.0), json(-1), json("3"), json(1e3)}) {
    const std::string text = rejection("get_sql_completion_info",
                                       {{"query", "x"}, {"dialect", "x"}, {"cursorLine", bad}, {"cursorColumn", 1}});
    EXPECT_EQ(text.rfind("invalid args `cursorLine` for command `get_sql_completion_info`: invalid", 0), 0u)
        << bad << " " << text;
  }
  // Both ends of the unsigned 64-bit range decode, even though neither is a real position in a
  // query of one character.
  for (const json& good : {json(0), json(UINT64_MAX)}) {
    EXPECT_EQ(rejection("get_sql_completion_info",
                        {{"query", "x"}, {"dialect", "x"}, {"cursorLine", good}, {"cursorColumn", good}}),
              "");
  }
}

TEST_F(DispatcherTest, FirstFailingArgumentWins) {
  // query and dir both wrong: only query is named.
  json args = all_commands()[13].valid;
  args["query"] = 5;
  args["dir"] = "cache";
  EXPECT_EQ(rejection("select", args).rfind(invalid("query", "select", "invalid type: integer `5`"), 0), 0u);
  // details is read before connId in create_or_update_connection.
  EXPECT_EQ(rejection("create_or_update_connection", {{"details", {{"type", "x"}}}, {"connId", 5}, {"operationId", "o"}})
                .rfind(invalid("details", "create_or_update_connection", "unknown variant `x`"), 0),
            0u);
}

TEST_F(DispatcherTest, SelectDecoding) {
  const json base = all_commands()[13].valid;
  // Copies the valid select arguments and changes one key. A discarded JSON value means "remove
  // the key", since null is itself one of the values under test.
  auto with = [&](const char* key, json v) {
    json a = base;
    if (v.is_discarded()) a.erase(key);
    else a[key] = std::move(v);
    return a;
  };
  const json absent(json::value_t::discarded);

  // Leaving out an optional argument and sending null both reach the work as no value.
  ASSERT_TRUE(call("select", with("clientId", absent)).ok);
  EXPECT_EQ(log.get()["client"], nullptr);
  ASSERT_TRUE(call("select", with("clientId", nullptr)).ok);
  EXPECT_EQ(log.get()["client"], nullptr);
  ASSERT_TRUE(call("select", with("clientId", "c1")).ok);
  EXPECT_EQ(log.get()["client"], "c1");

  // A required boolean has no default: null is a type error, while a missing key gets the "missing
  // required key" text.
  EXPECT_EQ(rejection("select", with("persist", nullptr)),
            invalid("persist", "select", "invalid type: null, expected a boolean"));
  EXPECT_EQ(rejection("select", with("persist", absent)),
            invalid("persist", "select", "command select missing required key persist"));

  EXPECT_EQ(rejection("select", with("dir", "cache")),
            invalid("dir", "select", "unknown variant `cache`, expected `Cache` or `Persistent`"));
  // A variant may be sent as its bare name or as an object with the name as the only key and null
  // as its content. Any other content, or an object without a key, is refused.
  ASSERT_TRUE(call("select", with("dir", {{"Persistent", nullptr}})).ok);
  EXPECT_EQ(log.get()["dir"], "Persistent");
  EXPECT_NE(rejection("select", with("dir", {{"Persistent", 1}})), "");
  EXPECT_NE(rejection("select", with("dir", json::object())), "");

  ASSERT_TRUE(call("select", with("bindValues", {"a", nullptr})).ok);
  EXPECT_EQ(log.get()["binds"], json::array({"a", nullptr}));
  // Bind values must be strings or null. The number 1 is refused, not turned into "1".
  EXPECT_EQ(rejection("select", with("bindValues", {1})).rfind(invalid("bindValues", "select", "invalid type"), 0), 0u);
}

TEST_F(DispatcherTest, ConnectionArguments) {
  json args = all_commands()[0].valid;
  ASSERT_TRUE(call("connect", args).ok);
  EXPECT_EQ(log.get()["xml"], nullptr);
  EXPECT_EQ(log.get()["client"], nullptr);
  EXPECT_EQ(log.get()["type"], 2);  // sqlite

  // Type names are matched by exact case. Sqlite is third in the list of accepted names, which
  // fits index 2 above.
  args["details"] = {{"type", "PostgreSQL"}, {"name", "n"}};
  EXPECT_EQ(rejection("connect", args),
            invalid("details", "connect",
                    "unknown variant `PostgreSQL`, expected one of `postgresql`, `mysql`, `sqlite`, `duckdb`, `chdb`"));
  args["details"] = {{"name", "n"}, {"path", "/p"}, {"has_password", false}};
  EXPECT_EQ(rejection("connect", args), invalid("details", "connect", "missing field `type`"));
  // Port 70000 is an integer, so its type is right, but it is above 65535, the highest port
  // number. The text therefore says "invalid value" and not "invalid type".
  args["details"] = {{"type", "postgresql"}, {"name", "n"}, {"database", "d"}, {"host", "h"}, {"port", 70000},
                     {"user", "u"}, {"has_password", true}};
  EXPECT_EQ(rejection("connect", args).rfind(invalid("details", "connect", "invalid value: integer `70000`"), 0), 0u);

  json pw = all_commands()[1].valid;
  // An empty password, a null one and two missing ones: the empty string must arrive as "" and
  // must not be folded into "no password".
  pw["password"] = "";
  pw["sslpassword"] = nullptr;
  ASSERT_TRUE(call("connect_with_password", pw).ok);
  EXPECT_EQ(log.get(), json::array({"", nullptr, nullptr, nullptr}));

  for (const json& t : {json("duckdb"), json{{"duckdb", nullptr}}}) {
    ASSERT_TRUE(call("connect_in_memory", {{"dbType", t}, {"connId", "c"}, {"operationId", "o"}}).ok) << t;
    EXPECT_EQ(log.get(), static_cast<int>(ConnectionType::Duckdb));
  }
  EXPECT_NE(rejection("connect_in_memory", {{"dbType", "DuckDB"}, {"connId", "c"}, {"operationId", "o"}}), "");

  // With connId present the check moves on to the next required argument and names that one.
  EXPECT_EQ(rejection("set_named_collections", {{"connId", "c"}}),
            invalid("namedCollectionsXml", "set_named_collections",
                    "command set_named_collections missing required key namedCollectionsXml"));
  // The key named is the top-level argument, while the reason names the field missing inside one
  // of its elements.
  EXPECT_EQ(rejection("get_duckdb_query_cache_type_casts", {{"columns", {{{"type", "INTEGER"}}}}}),
            invalid("columns", "get_duckdb_query_cache_type_casts", "missing field `mapped_name`"));
}

TEST_F(DispatcherTest, NotebookAndImportArguments) {
  const json exec = {{"sessionId", "s"}, {"code", "1"}, {"msgId", "m"}};
  ASSERT_TRUE(call("jupyter_execute_code", exec).ok);
  EXPECT_EQ(log.get(), nullptr);
  json with_timeout = exec;
  with_timeout["responseTimeout"] = nullptr;
  ASSERT_TRUE(call("jupyter_execute_code", with_timeout).ok);
  EXPECT_EQ(log.get(), nullptr);
  // Zero is a value of its own and must not be taken for "no timeout".
  with_timeout["responseTimeout"] = 0;
  ASSERT_TRUE(call("jupyter_execute_code", with_timeout).ok);
  EXPECT_EQ(log.get(), 0);
  for (const json& bad : {json(-1), json(2.5)}) {
    with_timeout["responseTimeout"] = bad;
    EXPECT_NE(rejection("jupyter_execute_code", with_timeout), "") << bad;
  }

  const Answer completion =
      call("jupyter_completion", {{"sessionId", "s"}, {"msgId", "m"}, {"code", "x"}, {"cursorPos", UINT64_MAX}});
  ASSERT_TRUE(completion.ok);
  EXPECT_EQ(log.get(), UINT64_MAX);
  EXPECT_EQ(completion.value, (json{{"Shell", "reply"}}));

  // Inside the config, state may be left out and unknown members are ignored, but a missing
  // conn_id is an error.
  json etl = etl_config();
  etl.erase("state");
  etl["extra"] = true;
  ASSERT_TRUE(call("run_etl", {{"etlConfig", etl}}).ok);
  EXPECT_EQ(log.get()["state"], nullptr);
  EXPECT_EQ(log.get()["streams"], (json{{"a", "b"}}));
  etl.erase("conn_id");
  EXPECT_EQ(rejection("run_etl", {{"etlConfig", etl}}), invalid("etlConfig", "run_etl", "missing field `conn_id`"));

  json as_array = json::array();
  // A record may also be sent as an array, read by position, so these names must follow the order
  // of the config's fields.
  for (const char* k : {"run_id", "source_image", "source_config", "configured_catalog", "destination_schema", "state",
                        "stream_to_raw_table_names", "container_id", "conn_id"})
    as_array.push_back(etl_config()[k]);
  ASSERT_TRUE(call("run_etl", {{"etlConfig", as_array}}).ok);
  EXPECT_EQ(log.get()["conn_id"], "chdb1");
  // Takes off the ninth element, conn_id. The reason then gives the number of elements found, 8,
  // because a missing position has no name to report.
  as_array.erase(as_array.size() - 1);
  EXPECT_EQ(rejection("run_etl", {{"etlConfig", as_array}}).rfind(invalid("etlConfig", "run_etl", "invalid length 8"), 0),
            0u);

  const Answer check = call("run_etl_check", {{"etlConfig", etl_config()}});
  EXPECT_EQ(check.value, json::array({"img", "{}"}));

  ASSERT_TRUE(call("docker_kill", {{"containerIds", json::array()}}).ok);
  EXPECT_EQ(log.get(), json::array());
  // {nullptr} is an array holding one null, and a container id must be a string.
  EXPECT_NE(rejection("docker_kill", {{"containerIds", {nullptr}}}), "");

  ASSERT_TRUE(call("python_lib_command", {{"requestData", {{"b", 1}, {"a", 2}}}}).ok);
  EXPECT_EQ(log.get()["globals"], nullptr);
  EXPECT_EQ(log.get()["session"], nullptr);
}

TEST_F(DispatcherTest, AnswersAndFaults) {
  const json script = {{"pythonInterpreterPath", "p"}};
  auto with_command = [&](const char* c) {
    json a = script;
    a["command"] = c;
    return a;
  };
  EXPECT_EQ(call("run_python_script", with_command("hi")).value, json::array({"hi"}));
  const Answer sync = call("run_python_m_sync", {{"pythonInterpreterPath", "p"}, {"commandArgs", json::array()}});
  EXPECT_EQ(sync.value, (json{{"stdout", {"out"}}, {"stderr", json::array()}, {"exit_code", 3}}));

  const Answer fault = call("run_python_script", with_command("throw"));
  EXPECT_FALSE(fault.ok);
  // The exception's own text ends up in the answer, after the name of the command.
  EXPECT_EQ(fault.value, "Internal error in command run_python_script: boom");

  const Answer bad = call("run_python_script", with_command("bad-utf8"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("JSON error: ", 0), 0u);

  // A work that yields nothing answers null.
  EXPECT_EQ(call("write_local_file", all_commands()[41].valid).value, nullptr);
  // Removes the file that the call above wrote. The path can be built again because it depends
  // only on the process id.
  std::filesystem::remove(all_commands()[41].valid["path"].get<std::string>());

  // Escaping asks the connection manager for the client of the client id
  // given (none without one), and only a MySQL client escapes.
  const Answer missing = call("mysql_escape_string", {{"connId", "c"}, {"rawString", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "client None for database c not loaded");
  const Answer missing_client = call("mysql_escape_string", {{"connId", "c"}, {"clientId", "t"}, {"rawString", "x"}});
  EXPECT_FALSE(missing_client.ok);
  EXPECT_EQ(missing_client.value, "client Some(\"t\") for database c not loaded");
  // The id "app_db" finds the fixture's SQLite client, so the lookup succeeds and the call fails
  // later, on the kind of client.
  const Answer not_mysql = call("mysql_escape_string", {{"connId", "app_db"}, {"rawString", "x"}});
  EXPECT_FALSE(not_mysql.ok);
  EXPECT_EQ(not_mysql.value, "Unexpected state: mysql_escape_string should only be used with MySQL databases.");
}

// Looks an entry up by name, so callers do not depend on table positions. An unknown name gives
// null.
json valid_args(std::string_view name) {
  for (const auto& e : all_commands())
    if (e.name == name) return e.valid;
  return nullptr;
}

// A user's report shows what went wrong apart from ordinary outcomes, and
// the log keeps the statement's text out unless asked for debug records.
TEST_F(DispatcherTest, FailuresAreLoggedAtTheirLevelWithoutTheStatement) {
  // A folder of its own: the logger makes its file's folder private.
  const auto dir = std::filesystem::temp_directory_path() / ("dispatch-log-" + std::to_string(getpid()));
  const auto file = dir / "Veltrane.log";
  // Clears what an earlier process with the same id may have left, so old lines cannot satisfy the
  // checks.
  std::filesystem::remove_all(dir);
  auto run_all = [&](log::Level level) {
    // A failed assertion here leaves only the lambda. The test itself goes on to read the log.
    ASSERT_TRUE(log::init({false, file, log::default_filters(), level}));
    json select = valid_args("select");
    EXPECT_FALSE(call("remove_file", valid_args("remove_file")).ok);
    EXPECT_FALSE(call("load_keyring_password", {{"id", "never-saved"}}).ok);
    select["query"] = "cancel";
    EXPECT_FALSE(call("select", select).ok);
    select["query"] = "fail:Catalog Error: Table with name fruits does not exist!\n\nLINE 1: select 'hunter2' from fruits\n"
                      "                              ^";
    EXPECT_FALSE(call("select", select).ok);
    // The log is shut down before read() opens the file and deletes its folder, and before the
    // next run starts it at another level.
    log::shutdown();
  };
  // Returns the whole log and deletes the folder, so the debug run begins with an empty file and
  // its checks see only its own lines.
  auto read = [&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(dir);
    return text.str();
  };

  run_all(log::Level::Info);
  const std::string info = read();
  // A missing file and a password that was never saved are ordinary outcomes, logged at debug
  // level and so absent here.
  EXPECT_EQ(info.find("remove_file"), std::string::npos) << info;
  EXPECT_EQ(info.find("load_keyring_password"), std::string::npos) << info;
  // A cancelled query is logged as information, not as a warning, because the user asked for it.
  EXPECT_NE(info.find("[INFO] command select failed: operation_cancelled_by_user\n"), std::string::npos) << info;
  EXPECT_NE(info.find("[WARN] command select failed: Catalog Error: Table with name fruits does not exist! (line 1, "
                      "column 23)\n"),
            std::string::npos)
      << info;
  // The literal from the statement must not reach a log written at the default detail, where it
  // could be a user's data.
  EXPECT_EQ(info.find("hunter2"), std::string::npos) << info;

  run_all(log::Level::Debug);
  const std::string debug = read();
  EXPECT_NE(debug.find("[DEBUG] command remove_file failed: No such file or directory"), std::string::npos) << debug;
  EXPECT_NE(debug.find("[DEBUG] command load_keyring_password failed: Could not load password"), std::string::npos);
  EXPECT_NE(debug.find("[DEBUG] command select failed with the whole text: Catalog Error"), std::string::npos) << debug;
  // At debug level the engine's whole text is logged, the quoted statement included.
  EXPECT_NE(debug.find("select 'hunter2' from fruits"), std::string::npos) << debug;
}

// What the page receives, byte for byte: declared records keep their
// declaration order (also when the work hands them over as sorted values).
TEST_F(DispatcherTest, AnswersAreWrittenInDeclarationOrder) {
  // The expected answers are compared as text and not as parsed JSON, because comparing parsed
  // objects would ignore the order of their keys. A success carries "value" and a failure carries
  // "error".
  const struct {
    const char* name;
    json args;
    const char* page_text;
  } cases[] = {
      {"get_sql_completion_info",
       {{"query", "SELECT * FROM s.t AS x WHERE x."}, {"dialect", "postgres"}, {"cursorLine", 1}, {"cursorColumn", 32}},
       R"({"ok":true,"value":{"identifiers":[{"identifier":["s","t"],"alias":"x"}],)"
       R"("suggest_entities_for_identifier":["x"],"preferred_suggestion":"Columns"}})"},
      {"run_python_m_sync", {{"pythonInterpreterPath", "p"}, {"commandArgs", json::array()}},
       R"({"ok":true,"value":{"stdout":["out"],"stderr":[],"exit_code":3}})"},
      {"create_or_update_connection", {{"details", sqlite_create()}, {"operationId", "o"}},
       R"({"ok":true,"value":{"connId":"c1","details":{"type":"sqlite","name":"n","path":"/p","has_password":false}}})"},
      {"get_connection_passwords", {{"connId", "c"}},
       R"({"ok":true,"value":{"password":"pw","sslpassword":null,"ssh_password":"ssh",)"
       R"("ssh_private_key_passphrase":null}})"},
      {"select_internal", {{"connId", "c"}, {"query", "q"}, {"bindValues", json::array()}, {"operationId", "o"}},
       R"({"ok":true,"value":{"columns":[{"name":"b","type":"INTEGER","oid":23,"is_binary":false},)"
       R"({"name":"a","type":null,"oid":null,"is_binary":true}],"rows":[{"a":null,"b":"1"}]}})"},
      {"clickhouse_escape_literal", {{"value", "it's"}}, R"({"ok":true,"value":"'it''s'"})"},
      {"mysql_escape_string", {{"connId", "c"}, {"rawString", "x"}},
       R"({"ok":false,"error":"client None for database c not loaded"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args).page_text, c.page_text) << c.name;
}

TEST_F(DispatcherTest, ConcurrentCallsAnswerInOrderOfFinishing) {
  auto slow = std::make_shared<std::promise<std::string>>();
  auto order = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  std::atomic<int> done{0};
  // Makes an answer callback that appends its tag under the lock and only then raises done, so
  // once done reaches 2 both tags are in the list.
  auto record = [&, order, m](const char* tag) {
    return [&, order, m, tag](shell::InvokeOutcome) {
      std::lock_guard lock(*m);
      order->push_back(tag);
      ++done;
    };
  };
  // The slow call goes first. dispatch has to return before its work is finished, or the fast call
  // could not overtake it.
  ASSERT_TRUE(dispatcher->dispatch(app, "run_python_script", {{"pythonInterpreterPath", "p"}, {"command", "sleep:400"}},
                                   false, record("slow")));
  ASSERT_TRUE(dispatcher->dispatch(app, "run_python_script", {{"pythonInterpreterPath", "p"}, {"command", "fast"}},
                                   false, record("fast")));
  // Waits for both answers for at most 200 steps of 20 milliseconds, about 4 seconds, well beyond
  // the 400 milliseconds of the slow call. If an answer never comes, the comparison below fails
  // and the test does not hang.
  for (int i = 0; i < 200 && done < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(*m);
  // The reverse of the order of dispatch: a waiting call does not hold up the ones after it.
  EXPECT_EQ(*order, (std::vector<std::string>{"fast", "slow"}));
}

}  // namespace
}  // namespace veltrane::commands
