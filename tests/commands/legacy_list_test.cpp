// list_saved_connections_legacy through the command table over a real
// store file: the store the manager holds is the one read.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "database/sqlite_client.hpp"
#include "db/db_state.hpp"
#include "db/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using nlohmann::json;

commands::testing::Answer list_legacy(const std::string& store_text) {
  veltrane::testing::TempDir dir;
  const auto path = dir.path() / "store.bin";
  if (!store_text.empty()) std::ofstream(path, std::ios::binary) << store_text;
  auto store = db::SettingsStore::open(path);
  EXPECT_TRUE(store) << store.error().display();
  auto client = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
  auto app_db = std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client));
  auto backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  app.manage(std::make_shared<db::DbState>(db::DbState{
      std::make_shared<runtime::RwLock<database::ConnectionManager>>(*store, std::move(app_db)),
      std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>()}));
  commands::CommandDispatcher dispatcher{commands::default_services()};
  return commands::testing::call(dispatcher, app, "list_saved_connections_legacy", json::object());
}

TEST(LegacyListCommand, AnswersTheStoredConnectionsOrItsError) {
  const auto listed = list_legacy(R"({
    "db_connections": [{"connId": "c1", "name": "Local", "type": "sqlite"}],
    "db:c1": {"type": "sqlite", "name": "Local", "path": "/tmp/x.db", "has_password": false}})");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value, json::parse(R"([{"connId": "c1",
    "details": {"type": "sqlite", "name": "Local", "path": "/tmp/x.db", "has_password": false}}])"));

  const auto empty = list_legacy("");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, json::array());

  const auto broken = list_legacy(R"({"db_connections": [{"connId": "c1", "name": "Local", "type": "sqlite"}]})");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value, "Could not load connection. Please re-add it.");
}

}  // namespace
}  // namespace veltrane
