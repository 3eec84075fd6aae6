// Connection secrets against the session's real Secret Service (gnome-keyring
// of the test services). Connection ids carry the process id so parallel runs
// do not meet; every item a test writes is removed again.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_secrets/load_details.hpp"
#include "database/connection_secrets.hpp"

namespace veltrane::database {
namespace {

using Opt = std::optional<std::string>;
using secrets_test::pg;
using secrets_test::server;

class ConnectionSecretsService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "the test services' session bus is required (source services.env)";
  }
  void TearDown() override {
    for (const auto& id : used_) delete_passwords(*store_, id);
  }
  std::string conn_id(const std::string& name) {
    used_.push_back("test-" + std::to_string(getpid()) + "-" + name);
    return used_.back();
  }
  // The item's value exactly as stored, none when there is no item.
  Opt raw(const std::string& id) {
    auto got = store_->get(*keyring_entry(id));
    EXPECT_TRUE(got.ok()) << got.error().display();
    return got ? *got : Opt();
  }
  void put_raw(const std::string& id, const std::string& value) {
    ASSERT_TRUE(store_->set(*keyring_entry(id), value).ok());
  }

  std::shared_ptr<secrets::SecretsStore> store_ = secrets::secret_service_store();
  std::vector<std::string> used_;
};

DbConnectDetailsLoad sqlite_with_password() {
  using V = decltype(DbConnectDetailsLoad::value);
  return DbConnectDetailsLoad{V(std::in_place_index<kSqlite>, ConnectDetailsLoadFile{"n", "x.db", true})};
}

// What a connect found: the secrets in their reply form, or the code.
std::string outcome(const Result<ConnectionSecrets>& r) {
  return r ? json::to_string(passwords_reply(*r)) : r.error().display();
}

std::string secrets_text(Opt pw, Opt ssl, Opt ssh, Opt pp) {
  return secrets_record_text(ConnectionPasswords{std::move(pw), std::move(ssl), std::move(ssh), std::move(pp)});
}

TEST_F(ConnectionSecretsService, SaveWritesTheFormTheSecretsNeedAndConnectReadsItBack) {
  struct Case {
    const char* name;
    Opt password, sslpassword, ssh_password, passphrase;
    Opt stored;  // the item's value afterwards
    DbConnectDetailsLoad details;
  };
  const Case cases[] = {
      {"bare", "pw ü", {}, {}, {}, "pw ü", pg(true, false, false, false)},
      {"empty-bare", "", {}, {}, {}, "", pg(true, false, false, false)},
      {"record-passphrase", "pw", {}, {}, "pp", secrets_text("pw", {}, {}, "pp"), pg(true, false, false, true)},
      {"record-ssl-only", {}, "ssl", {}, {}, secrets_text({}, "ssl", {}, {}), pg(false, true, false, false)},
      {"record-all", "p\"1", "s", "h", "k", secrets_text("p\"1", "s", "h", "k"),
       server(kMysql, true, true, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = conn_id(c.name);
    ASSERT_TRUE(save_passwords(*store_, id, c.password, c.sslpassword, c.ssh_password, c.passphrase).ok());
    EXPECT_EQ(raw(id), c.stored);
    EXPECT_EQ(outcome(resolve_connect_secrets(*store_, id, c.details)),
              json::to_string(ConnectionPasswords{c.password, c.sslpassword, c.ssh_password, c.passphrase}));
  }
}

TEST_F(ConnectionSecretsService, EditsChangeTheFormAndNoSecretLeavesTheItem) {
  const auto id = conn_id("edits");
  ASSERT_TRUE(save_passwords(*store_, id, "pw", {}, {}, {}).ok());
  ASSERT_TRUE(save_passwords(*store_, id, "pw", {}, "ssh", {}).ok());
  EXPECT_EQ(raw(id), secrets_text("pw", {}, "ssh", {}));
  ASSERT_TRUE(save_passwords(*store_, id, "pw2", {}, {}, {}).ok());
  EXPECT_EQ(raw(id), Opt("pw2"));
  ASSERT_TRUE(save_passwords(*store_, id, {}, {}, {}, {}).ok());
  EXPECT_EQ(raw(id), Opt("pw2"));

  const auto never = conn_id("never-saved");
  ASSERT_TRUE(save_passwords(*store_, never, {}, {}, {}, {}).ok());
  EXPECT_EQ(raw(never), std::nullopt);
}

TEST_F(ConnectionSecretsService, MissingSecretsGiveTheirCodes) {
  const std::string bare = "hunter2";
  struct Case {
    const char* name;
    Opt stored;  // none: no item
    DbConnectDetailsLoad details;
    std::string expected;  // the code, or the secrets in reply form
  };
  const Case cases[] = {
      {"ssh-no-item", {}, pg(false, false, true, false), "sslpassword_has_to_be_entered"},
      {"ssh-pw-no-item", {}, pg(true, false, true, false), "password_and_sslpassword_has_to_be_entered"},
      {"passphrase-no-item", {}, server(kMysql, false, false, false, true), "sslpassword_has_to_be_entered"},
      {"ssl-bare", bare, pg(false, true, false, false), "sslpassword_has_to_be_entered"},
      {"ssl-pw-bare", bare, pg(true, true, false, false), "password_and_sslpassword_has_to_be_entered"},
      {"ssl-pw-garbage", std::string(R"({"password":1})"), pg(true, true, false, false),
       "password_and_sslpassword_has_to_be_entered"},
      {"pw-not-in-record", secrets_text({}, "s", {}, {}), pg(true, true, false, false),
       "password_has_to_be_entered"},
      {"pw-no-item", {}, pg(true, false, false, false), "password_has_to_be_entered"},
      {"ssh-missing", secrets_text({}, "s", {}, {}), pg(false, true, true, false), "ssh_password_has_to_be_entered"},
      {"ssh-and-passphrase", secrets_text({}, {}, {}, "k"), pg(false, false, true, true),
       "ssh_credentials_have_to_be_entered"},
      {"ssh-and-passphrase-none", secrets_text({}, "s", {}, {}), pg(false, false, true, true),
       "ssh_credentials_have_to_be_entered"},
      {"passphrase-missing", secrets_text("p", {}, "h", {}), pg(true, false, true, true),
       "ssh_private_key_passphrase_has_to_be_entered"},
      // Found: a record's secrets as they are, whatever their flags say.
      {"ssl-null", secrets_text("p", {}, {}, {}), pg(true, true, false, false), secrets_text("p", {}, {}, {})},
      {"pw-not-flagged", secrets_text("p", "s", {}, {}), pg(false, true, false, false), secrets_text({}, "s", {}, {})},
      {"unflagged-kept", secrets_text({}, {}, "h", "k"), pg(false, false, false, true),
       secrets_text({}, {}, "h", "k")},
      {"extra-key", std::string(R"({"password":"p","sslpassword":"s","note":"x"})"), pg(true, true, false, false),
       secrets_text("p", "s", {}, {})},
      {"record-as-bare", secrets_text("p", "s", {}, {}), pg(true, false, false, false),
       secrets_text(secrets_text("p", "s", {}, {}), {}, {}, {})},
      // The store is not read: no flag, or a file kind.
      {"no-flag", bare, pg(false, false, false, false), secrets_text({}, {}, {}, {})},
      {"sqlite", bare, sqlite_with_password(), secrets_text({}, {}, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = conn_id(c.name);
    if (c.stored) put_raw(id, *c.stored);
    EXPECT_EQ(outcome(resolve_connect_secrets(*store_, id, c.details)), c.expected);
  }
}

TEST_F(ConnectionSecretsService, DeleteRemovesTheItemAndIgnoresAMissingOne) {
  const auto id = conn_id("delete");
  const auto other = conn_id("delete-other");
  ASSERT_TRUE(save_passwords(*store_, id, "pw", "s", {}, {}).ok());
  ASSERT_TRUE(save_passwords(*store_, other, "kept", {}, {}, {}).ok());
  delete_passwords(*store_, id);
  EXPECT_EQ(raw(id), std::nullopt);
  EXPECT_EQ(raw(other), Opt("kept"));
  delete_passwords(*store_, id);
  EXPECT_EQ(outcome(resolve_connect_secrets(*store_, id, pg(true, true, false, false))),
            "password_and_sslpassword_has_to_be_entered");
}

}  // namespace
}  // namespace veltrane::database
