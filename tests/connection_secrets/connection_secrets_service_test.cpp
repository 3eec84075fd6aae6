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
#include "connection_secrets/resolution_cases.hpp"
#include "database/connection_secrets.hpp"

namespace veltrane::database {
namespace {

using Opt = std::optional<std::string>;
using secrets_test::pg;
using secrets_test::server;

// Every id a test uses comes from conn_id(), which notes it for removal in TearDown.
class ConnectionSecretsService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so nothing is written. TearDown still
    // runs, with no ids to remove.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "the test services' session bus is required (source services.env)";
  }
  void TearDown() override {
    // Also runs for ids that never got an item or were already deleted, and so relies on
    // delete_passwords accepting a missing one.
    for (const auto& id : used_) delete_passwords(*store_, id);
  }
  std::string conn_id(const std::string& name) {
    // Noted before the caller can write anything, so the item is removed even when an ASSERT ends
    // the test early. For process 4242, "edits" becomes "test-4242-edits"; a name used twice in
    // one process gives the same id.
    used_.push_back("test-" + std::to_string(getpid()) + "-" + name);
    return used_.back();
  }
  // The item's value exactly as stored, none when there is no item.
  Opt raw(const std::string& id) {
    // Reads the item directly, without the decoding that resolve_connect_secrets does. The entry
    // is dereferenced unchecked, so the id must be one that has a keyring entry. A failed read
    // also returns none, but has then already failed the test.
    auto got = store_->get(*keyring_entry(id));
    EXPECT_TRUE(got.ok()) << got.error().display();
    return got ? *got : Opt();
  }
  // Stores a value directly, bypassing save_passwords and its choice of form. A failing ASSERT
  // leaves only this helper, not the calling test.
  void put_raw(const std::string& id, const std::string& value) {
    ASSERT_TRUE(store_->set(*keyring_entry(id), value).ok());
  }

  std::shared_ptr<secrets::SecretsStore> store_ = secrets::secret_service_store();
  std::vector<std::string> used_;
};


using secrets_test::outcome;
using secrets_test::secrets_text;

TEST_F(ConnectionSecretsService, SaveWritesTheFormTheSecretsNeedAndConnectReadsItBack) {
  struct Case {
    const char* name;
    Opt password, sslpassword, ssh_password, passphrase;
    Opt stored;  // the item's value afterwards
    DbConnectDetailsLoad details;
  };
  // A password alone is stored as plain text; any other secret, with or without a password, calls
  // for the record. An empty password still creates an item, with an empty value, and must resolve
  // as given. The details' flags match the secrets saved in each case.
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

// Each save replaces the whole value: adding an SSH password turns the bare text into a record,
// and saving the password alone turns it back.
TEST_F(ConnectionSecretsService, EditsChangeTheFormAndNoSecretLeavesTheItem) {
  const auto id = conn_id("edits");
  ASSERT_TRUE(save_passwords(*store_, id, "pw", {}, {}, {}).ok());
  ASSERT_TRUE(save_passwords(*store_, id, "pw", {}, "ssh", {}).ok());
  EXPECT_EQ(raw(id), secrets_text("pw", {}, "ssh", {}));
  ASSERT_TRUE(save_passwords(*store_, id, "pw2", {}, {}, {}).ok());
  EXPECT_EQ(raw(id), Opt("pw2"));
  // Saving no secret at all succeeds without touching the item, so pw2 stays. Removing stored
  // secrets takes delete_passwords.
  ASSERT_TRUE(save_passwords(*store_, id, {}, {}, {}, {}).ok());
  EXPECT_EQ(raw(id), Opt("pw2"));

  const auto never = conn_id("never-saved");
  ASSERT_TRUE(save_passwords(*store_, never, {}, {}, {}, {}).ok());
  EXPECT_EQ(raw(never), std::nullopt);
}

TEST_F(ConnectionSecretsService, MissingSecretsGiveTheirCodes) {
  for (const auto& c : secrets_test::resolution_cases()) {
    SCOPED_TRACE(c.name);
    const auto id = conn_id(c.name);
    // Cases without a stored value leave the id without an item, which covers details that claim a
    // secret the keyring does not hold.
    if (c.stored) put_raw(id, *c.stored);
    EXPECT_EQ(secrets_test::outcome(resolve_connect_secrets(*store_, id, c.details)), c.expected);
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
  // The details still claim both secrets after the item is gone, so the code names both.
  EXPECT_EQ(outcome(resolve_connect_secrets(*store_, id, pg(true, true, false, false))),
            "password_and_sslpassword_has_to_be_entered");
}

// The Secret Service ends a text at its first NUL: a connection id holding
// one would read and write the item of the id before it, and a bare password
// holding one would be kept cut short.
TEST_F(ConnectionSecretsService, ANulInAnIdOrASecretReachesNoItem) {
  const auto id = conn_id("nul");
  ASSERT_TRUE(save_passwords(*store_, id, "real", "ssl", {}, {}).ok());
  // The explicit length is needed: built from the literal alone, the string would stop at the NUL
  // and cut would equal id.
  const std::string cut = id + std::string("\0x", 2);
  // The id before the NUL has both secrets stored, so an id cut short would resolve to "real" and
  // "ssl" here instead of asking for them.
  EXPECT_EQ(outcome(resolve_connect_secrets(*store_, cut, pg(true, true, false, false))),
            "password_and_sslpassword_has_to_be_entered");
  EXPECT_FALSE(save_passwords(*store_, cut, "other", {}, {}, {}).ok());
  delete_passwords(*store_, cut);
  // Neither the refused save nor the delete under the longer id may have changed this item.
  EXPECT_EQ(raw(id), secrets_text("real", "ssl", {}, {}));

  const auto bare = conn_id("nul-bare");
  // Length 5 keeps the NUL and the two letters after it. The save must fail as a whole, leaving no
  // item, instead of storing "pa".
  EXPECT_FALSE(save_passwords(*store_, bare, std::string("pa\0ss", 5), {}, {}, {}).ok());
  EXPECT_EQ(raw(bare), std::nullopt);
}

}  // namespace
}  // namespace veltrane::database
