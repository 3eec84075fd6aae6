// The query commands through the app's command table on the internal SQLite
// database, as the front end's start-up runs its migrations: scripts with
// BEGIN/COMMIT, rows as objects, and the answers' JSON.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "query_test_support.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using nlohmann::json;

class QueryDispatch : public ::testing::Test {
 protected:
  QueryDispatch() {
    auto client = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    app.manage(std::make_shared<db::DbState>(
        testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client)))));
  }
  commands::testing::Answer call(const std::string& name, json args) {
    return commands::testing::call(dispatcher, app, name, std::move(args), false);
  }

  veltrane::testing::TempDir dir;
  commands::CommandDispatcher dispatcher{commands::default_services()};
  shell::AppHandle app{std::make_shared<commands::testing::RecordingBackend>()};
};

TEST_F(QueryDispatch, MigrationsThenObjectRows) {
  const auto migrated = call("execute_batch", {{"connId", "app_db"},
                                               {"query", "BEGIN; CREATE TABLE _migration(id INTEGER, name TEXT); "
                                                         "INSERT INTO _migration VALUES (1, 'init'), (2, NULL); COMMIT;"},
                                               {"operationId", "m1"},
                                               {"clientId", nullptr}});
  ASSERT_TRUE(migrated.ok) << migrated.value.dump();
  EXPECT_EQ(migrated.value, nullptr);

  const auto rows = call("select_internal", {{"connId", "app_db"},
                                             {"query", "SELECT id, name FROM _migration WHERE id > ? ORDER BY id"},
                                             {"bindValues", {"0"}},
                                             {"operationId", "m2"}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  EXPECT_EQ(rows.value, json::parse(R"({"columns":[
      {"name":"id","type":"INTEGER","oid":null,"is_binary":false},
      {"name":"name","type":"TEXT","oid":null,"is_binary":false}],
    "rows":[{"id":"1","name":"init"},{"id":"2","name":null}]})"));

  // A failing statement answers the engine's text.
  const auto failed = call("execute_batch", {{"connId", "app_db"},
                                             {"query", "BEGIN; INSERT INTO _migration VALUES (3, 'x'); SELEC; COMMIT;"},
                                             {"operationId", "m3"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.value.get<std::string>().find("syntax error"), std::string::npos) << failed.value.dump();
}

TEST_F(QueryDispatch, ErrorsAnswerTheirDisplayText) {
  struct Case {
    const char* command;
    json args;
    const char* text;
  };
  const Case cases[] = {
      {"select_internal", {{"connId", "x"}, {"query", "SELECT 1"}, {"bindValues", json::array()}, {"operationId", "o"}},
       "client None for database x not loaded"},
      {"execute_batch", {{"connId", "app_db"}, {"query", "SELECT 1"}, {"operationId", "o"}, {"clientId", "c"}},
       "client Some(\"c\") for database app_db not loaded"},
      {"cancel_db_operation", {{"operationId", "o"}}, "Already cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.text);
  }
}

}  // namespace
}  // namespace veltrane
