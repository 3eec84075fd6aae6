// The connection commands through the app's command table, on SQLite files
// only (no service needed): the arguments reach their bodies, results come
// back in their JSON forms, and no connection command answers that it is
// missing from the build.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "query_test_support.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using nlohmann::json;

// Drives connection commands by name through a dispatcher and checks the JSON or error text that
// comes back. The constructor opens app.db in a temporary directory and hands the app a shared
// state built on it, so each test starts with its own database. Tests go through call for raw
// answers and through value to prove that a given client can still run a query. The single test is
// one sequence in which every step relies on the connections left open by the steps before it.
class ConnectionDispatch : public ::testing::Test {
 protected:
  ConnectionDispatch() {
    auto client = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    app.manage(std::make_shared<db::DbState>(
        testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client)))));
  }
  commands::testing::Answer call(const std::string& name, json args) {
    return commands::testing::call(dispatcher, app, name, std::move(args), false);
  }
  // Returns the first column of the first row on success and the error payload otherwise, so one
  // comparison can check either outcome. A successful query must yield a row. The null default for
  // client_id addresses the connection's own client, shown as None in errors.
  json value(const std::string& conn_id, const std::string& sql, json client_id = nullptr) {
    auto r = call("select_internal", {{"connId", conn_id}, {"query", sql}, {"bindValues", json::array()},
                                      {"operationId", "q"}, {"clientId", client_id}});
    return r.ok ? r.value["rows"][0].begin().value() : r.value;
  }

  // Declared first so that it is destroyed last, after app, whose state was built around a client
  // on a file in this directory.
  veltrane::testing::TempDir dir;
  commands::CommandDispatcher dispatcher{commands::default_services()};
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
};

TEST_F(ConnectionDispatch, OpenLookUpAndClose) {
  const std::string path = (dir.path() / "user.sqlite").string();
  const auto created = call("create_or_update_connection",
                            {{"details", {{"type", "sqlite"}, {"name", "lite"}, {"path", path}}}, {"operationId", "c"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["connId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created.value["details"], json::parse(R"({"type":"sqlite","name":"lite","path":")" + path +
                                                  R"(","has_password":false})"));
  EXPECT_EQ(value(id, "SELECT 'created' AS v"), "created");

  // Reusing the same connId with clientId "tab" adds a second client beside the default one.
  const auto again = call("connect_with_password",
                          {{"connId", id}, {"details", created.value["details"]}, {"password", "unused"},
                           {"operationId", "c2"}, {"clientId", "tab"}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(value(id, "SELECT 'tab' AS v", "tab"), "tab");

  // All four fields stay null even though a password was passed to connect_with_password above.
  EXPECT_EQ(call("get_connection_passwords", {{"connId", id}}).value,
            json::parse(R"({"password":null,"sslpassword":null,"ssh_password":null,"ssh_private_key_passphrase":null})"));
  EXPECT_EQ(call("connect_in_memory", {{"dbType", "postgresql"}, {"connId", "m"}, {"operationId", "m"}}).value,
            "not yet implemented: connect_in_memory only implemented for duckdb");
  EXPECT_EQ(call("set_named_collections", {{"connId", id}, {"namedCollectionsXml", "<clickhouse/>"}}).value,
            "Unexpected state: set_named_collections should only be used with CHDB databases.");

  const auto closed = call("disconnect", {{"connId", id}, {"clientId", "tab"}});
  ASSERT_TRUE(closed.ok);
  EXPECT_EQ(closed.value, nullptr);
  // Only the "tab" client is gone; the default client of the same connection still answers.
  EXPECT_EQ(value(id, "SELECT 1 AS v", "tab"), "client Some(\"tab\") for database " + id + " not loaded");
  EXPECT_EQ(value(id, "SELECT 'kept' AS v"), "kept");

  // Unlike disconnect, this takes no connId and drops app_db as well.
  ASSERT_TRUE(call("disconnect_all", json::object()).ok);
  EXPECT_EQ(value("app_db", "SELECT 1 AS v"), "client None for database app_db not loaded");
}

}  // namespace
}  // namespace veltrane
