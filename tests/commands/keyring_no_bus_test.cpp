// Without a session bus the keyring commands answer their fixed texts: no
// fallback store, no other text. Own process: the bus must never have been
// reached before the environment is cleared.
#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "test_app.hpp"

namespace veltrane::commands {
namespace {

TEST(KeyringCommandsWithoutBus, FixedTexts) {
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR", "SECRET_BACKEND"}) unsetenv(var);
  CommandDispatcher dispatcher{default_services()};
  shell::AppHandle app{std::make_shared<testing::RecordingBackend>()};
  auto call = [&](const char* name, nlohmann::json args) { return testing::call(dispatcher, app, name, args); };
  EXPECT_EQ(call("set_keyring_password", {{"id", "k"}, {"password", "x"}}).value, "Could not set password");
  const auto loaded = call("load_keyring_password", {{"id", "k"}});
  EXPECT_EQ(loaded.value, "Could not load password");
  EXPECT_EQ(loaded.failure_level, log::Level::Warn);  // an unreachable keyring is a fault, a missing secret is not
  EXPECT_EQ(call("delete_keyring_password", {{"id", "k"}}).value, "Could not delete password");
}

}  // namespace
}  // namespace veltrane::commands
