// The in-memory store keeps the same contract as the Secret Service one.
#include <gtest/gtest.h>

#include "secrets/secrets_store.hpp"

namespace veltrane::secrets {
namespace {

TEST(SecretEntry, EmptyServiceOrAccountRefused) {
  EXPECT_FALSE(SecretEntry::make("", "a").ok());
  EXPECT_FALSE(SecretEntry::make("veltrane", "").ok());
  EXPECT_TRUE(SecretEntry::make("veltrane", "db:x").ok());
}

// a and b share the account "a" and differ only in service, so b still holding "three" shows that
// the service is part of the key.
TEST(MemorySecretsStore, ReplaceLookupRemove) {
  MemorySecretsStore store;
  const auto a = *SecretEntry::make("veltrane", "a");
  const auto b = *SecretEntry::make("other", "a");
  ASSERT_TRUE(store.set(a, "one").ok());
  ASSERT_TRUE(store.set(a, "two").ok());
  ASSERT_TRUE(store.set(b, "three").ok());
  EXPECT_EQ(*store.get(a), std::optional<std::string>("two"));
  EXPECT_EQ(*store.get(b), std::optional<std::string>("three"));
  // A missing entry is not an error: the second remove yields false, and the get after it yields
  // nullopt inside a result.
  EXPECT_TRUE(*store.remove(a));
  EXPECT_FALSE(*store.remove(a));
  EXPECT_EQ(*store.get(a), std::nullopt);
}

}  // namespace
}  // namespace veltrane::secrets
