// With no session bus reachable, the store fails every call: there is no
// plaintext fallback. Runs in its own process so that no bus connection is
// cached before the environment is cleared.
#include <cstdlib>

#include <gtest/gtest.h>

#include "secrets/secrets_store.hpp"

namespace veltrane::secrets {
namespace {

TEST(SecretServiceWithoutBus, EveryCallFails) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("XDG_RUNTIME_DIR");  // its "bus" socket would be found otherwise
  unsetenv("SECRET_BACKEND");
  auto store = secret_service_store();
  const auto e = *SecretEntry::make(std::string(kAppService), "no-bus");
  EXPECT_FALSE(store->set(e, "x").ok());
  EXPECT_FALSE(store->get(e).ok());
  EXPECT_FALSE(store->remove(e).ok());
}

}  // namespace
}  // namespace veltrane::secrets
