// The three keyring commands through the dispatcher against the session's
// real Secret Service (the test services' gnome-keyring).
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "test_app.hpp"

namespace veltrane::commands {
namespace {

using nlohmann::json;

class KeyringCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "the test services' session bus is required (source services.env)";
  }
  testing::Answer call(const std::string& name, json args) { return testing::call(dispatcher, app, name, std::move(args)); }
  std::string id(const char* name) { return "keyring-test-" + std::to_string(getpid()) + "-" + name; }

  CommandDispatcher dispatcher{default_services()};
  shell::AppHandle app{std::make_shared<testing::RecordingBackend>()};
};

TEST_F(KeyringCommands, SetTwiceLoadDelete) {
  const std::string k = id("cycle");
  EXPECT_EQ(call("set_keyring_password", {{"id", k}, {"password", "first"}}).value, nullptr);
  const auto set = call("set_keyring_password", {{"id", k}, {"password", "second"}});
  ASSERT_TRUE(set.ok) << set.value;
  const auto loaded = call("load_keyring_password", {{"id", k}});
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value, "second");
  EXPECT_TRUE(call("delete_keyring_password", {{"id", k}}).ok);
  const auto missing = call("load_keyring_password", {{"id", k}});
  EXPECT_EQ(missing.value, "Could not load password");
  EXPECT_EQ(missing.failure_level, log::Level::Debug);  // no saved secret: the page asks, no fault
  EXPECT_EQ(call("delete_keyring_password", {{"id", k}}).value, "Could not delete password");
}

TEST_F(KeyringCommands, ConnectionSecretsShareTheService) {
  const std::string account = "db:" + id("conn");
  auto store = secrets::secret_service_store();
  const auto entry = *secrets::SecretEntry::make("veltrane", account);
  ASSERT_TRUE(store->set(entry, "{\"password\":\"pw\"}").ok());
  EXPECT_EQ(call("load_keyring_password", {{"id", account}}).value, "{\"password\":\"pw\"}");
  EXPECT_TRUE(call("delete_keyring_password", {{"id", account}}).ok);
  EXPECT_EQ(*store->get(entry), std::nullopt);
}

TEST_F(KeyringCommands, EmptyIdFailsEachWithItsText) {
  EXPECT_EQ(call("set_keyring_password", {{"id", ""}, {"password", "x"}}).value, "Could not set password");
  EXPECT_EQ(call("load_keyring_password", {{"id", ""}}).value, "Could not load password");
  EXPECT_EQ(call("delete_keyring_password", {{"id", ""}}).value, "Could not delete password");
}

}  // namespace
}  // namespace veltrane::commands
