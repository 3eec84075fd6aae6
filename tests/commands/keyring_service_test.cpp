// The three keyring commands through the dispatcher against the session's
// real Secret Service (the test services' gnome-keyring).
#include <unistd.h>

#include <cstdlib>
#include <vector>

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

// The Secret Service's C interface ends a text at its first NUL: an id with
// one would reach another item, a password with one would be kept cut short.
TEST_F(KeyringCommands, ANulInAnIdOrPasswordIsRefused) {
  const std::string alpha = id("alpha");
  ASSERT_TRUE(call("set_keyring_password", {{"id", alpha}, {"password", "alpha-secret"}}).ok);
  const std::string cut = alpha + std::string("\0zzz", 4);
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"load_keyring_password", {{"id", cut}}, "Could not load password: the id contained an unexpected NUL byte"},
      {"delete_keyring_password", {{"id", cut}}, "Could not delete password: the id contained an unexpected NUL byte"},
      {"set_keyring_password", {{"id", cut}, {"password", "other"}},
       "Could not set password: the id contained an unexpected NUL byte"},
      {"set_keyring_password", {{"id", id("beta")}, {"password", std::string("pa\0ss", 5)}},
       "Could not set password: the password contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, c.error) << c.command;
  }
  // alpha is untouched and beta was never stored.
  EXPECT_EQ(call("load_keyring_password", {{"id", alpha}}).value, "alpha-secret");
  EXPECT_EQ(call("load_keyring_password", {{"id", id("beta")}}).value, "Could not load password");
  EXPECT_TRUE(call("delete_keyring_password", {{"id", alpha}}).ok);
}

}  // namespace
}  // namespace veltrane::commands
