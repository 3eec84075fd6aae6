// Against the session's real Secret Service (gnome-keyring in the test
// services). Accounts carry the process id so parallel runs do not meet.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "secrets/secrets_store.hpp"

namespace veltrane::secrets {
namespace {

// GoogleTest builds a new fixture for each test, and the member initializer calls
// secret_service_store() before SetUp runs. A fatal failure in SetUp skips the test body.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "the test services' session bus is required (source services.env)";
  }
  // With process id 4711, entry("cycle") gives the account "test-4711-cycle". The prefix keeps the
  // account non-empty, as SecretEntry::make requires.
  SecretEntry entry(const std::string& name) {
    return *SecretEntry::make(std::string(kAppService), "test-" + std::to_string(getpid()) + "-" + name);
  }
  std::shared_ptr<SecretsStore> store = secret_service_store();
};

TEST_F(SecretServiceTest, StoreReplaceLookupRemove) {
  const auto e = entry("cycle");
  ASSERT_TRUE(store->set(e, "first").ok());
  ASSERT_TRUE(store->set(e, "second ü {\"json\": 1}").ok());
  // Each result is held and its ok() asserted before it is dereferenced, so a failed call ends the
  // test there.
  auto got = store->get(e);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<std::string>("second ü {\"json\": 1}"));

  auto removed = store->remove(e);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto again = store->remove(e);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto gone = store->get(e);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(SecretServiceTest, ServiceAndAccountBothAddressTheItem) {
  const auto a = entry("pair");
  const auto other_account = entry("pair2");
  // Same account as a, so only the service tells the two items apart.
  const auto other_service = *SecretEntry::make("veltrane-other", a.account);
  ASSERT_TRUE(store->set(a, "A").ok());
  ASSERT_TRUE(store->set(other_service, "S").ok());
  // "pair" is a prefix of "pair2", yet an entry that was never stored must come back as nullopt.
  EXPECT_EQ(*store->get(other_account), std::nullopt);
  EXPECT_EQ(*store->get(a), std::optional<std::string>("A"));
  EXPECT_EQ(*store->get(other_service), std::optional<std::string>("S"));
  EXPECT_TRUE(*store->remove(a));
  EXPECT_TRUE(*store->remove(other_service));
}

TEST_F(SecretServiceTest, EmptySecretIsKept) {
  const auto e = entry("empty");
  ASSERT_TRUE(store->set(e, "").ok());
  // An empty secret is a present value, distinct from the nullopt of a missing item.
  EXPECT_EQ(*store->get(e), std::optional<std::string>(""));
  EXPECT_TRUE(*store->remove(e));
}

}  // namespace
}  // namespace veltrane::secrets
