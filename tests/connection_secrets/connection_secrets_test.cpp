// The two value forms of a connection's item, the reply and debug forms, and
// how store failures map to the fixed texts and codes (a store that fails
// every call stands in for a broken Secret Service).
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "connection_secrets/load_details.hpp"
#include "connection_secrets/resolution_cases.hpp"
#include "database/connection_secrets.hpp"

namespace veltrane::database {

// Failures show a record as its stored text (test secrets only).
void PrintTo(const ConnectionPasswords& p, std::ostream* os) { *os << secrets_record_text(p); }

namespace {

using Opt = std::optional<std::string>;
using secrets_test::pg;

// The text is compared byte for byte, so a changed key order or added spacing fails here as much
// as a wrong value. An absent secret is written as null and an empty one as "", and reading back
// must keep the two apart: the record {"", "s", "h", ""} has to return with two empty strings
// rather than two missing ones.
TEST(ConnectionSecretsRecord, WritesFourKeysInOrderAndReadsThemBack) {
  struct Case {
    ConnectionPasswords record;
    std::string text;
  };
  const Case cases[] = {
      {{}, R"({"password":null,"sslpassword":null,"ssh_password":null,"ssh_private_key_passphrase":null})"},
      {{"pw", std::nullopt, std::nullopt, "pp"},
       R"({"password":"pw","sslpassword":null,"ssh_password":null,"ssh_private_key_passphrase":"pp"})"},
      {{"", "s", "h", ""}, R"({"password":"","sslpassword":"s","ssh_password":"h","ssh_private_key_passphrase":""})"},
      {{"a\"b\\c\n", "ü €", "{\"x\":1}", std::nullopt},
       R"({"password":"a\"b\\c\n","sslpassword":"ü €","ssh_password":"{\"x\":1}","ssh_private_key_passphrase":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secrets_record_text(c.record), c.text);
    // The reader returns none for text that is no record, so the expected side is wrapped in an
    // optional: equality demands both a successful read and the same four values.
    EXPECT_EQ(read_secrets_record(c.text), std::optional<ConnectionPasswords>(c.record)) << c.text;
  }
}

// A missing key and a null both read as an absent secret, an unknown key is skipped whatever its
// value, and key order does not matter. A value of the wrong type, a repeated key or text after
// the closing brace rejects the whole text, so no half-read record comes back. {} is still a
// record, with four absent secrets, while an empty text is none.
TEST(ConnectionSecretsRecord, ReadsOnlyObjectsOfTheRecordShape) {
  struct Case {
    std::string text;
    std::optional<ConnectionPasswords> expected;
  };
  const ConnectionPasswords only_password{"p", std::nullopt, std::nullopt, std::nullopt};
  const Case cases[] = {
      {R"({"password":"p","sslpassword":"s","ssh_password":"h","ssh_private_key_passphrase":"k"})",
       ConnectionPasswords{"p", "s", "h", "k"}},
      {R"({"ssh_private_key_passphrase":"k","password":"p"})",
       ConnectionPasswords{"p", std::nullopt, std::nullopt, "k"}},
      {R"({"password":"p","other":[1,{"a":2}]})", only_password},
      {R"({"password":"p","sslpassword":null})", only_password},
      {" {\"password\" : \"p\"}\n", only_password},
      {"{}", ConnectionPasswords{}},
      // Not a record: a bare password, other JSON, or a record broken.
      {"hunter2", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {R"("hunter2")", std::nullopt},
      {"null", std::nullopt},
      {"12", std::nullopt},
      {R"(["p",null,null,null])", std::nullopt},
      {R"({"password":"a","password":"b"})", std::nullopt},
      {R"({"password":1})", std::nullopt},
      {R"({"password":true})", std::nullopt},
      {R"({"sslpassword":{"x":"y"}})", std::nullopt},
      {R"({"password":"p"} trailing)", std::nullopt},
      {R"({"password":"p")", std::nullopt},
      {R"({password:"p"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_secrets_record(c.text), c.expected) << c.text;
}

TEST(ConnectionSecretsRecord, ItemOfAConnection) {
  auto entry = keyring_entry("4f1c-2b");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->service, "veltrane");
  EXPECT_EQ(entry->account, "db:4f1c-2b");
}

// The reply carries the secrets in clear and the debug forms hide them. The empty passphrase still
// shows as Some(<redacted>), so debug output tells a present but empty secret from an absent one.
TEST(ConnectionSecretsRecord, ReplyAndDebugForms) {
  const Passwords secrets{"hunter2", std::nullopt, "ssh-hunter2", ""};
  EXPECT_EQ(json::to_string(passwords_reply(secrets)),
            R"({"password":"hunter2","sslpassword":null,"ssh_password":"ssh-hunter2","ssh_private_key_passphrase":""})");
  EXPECT_EQ(json::to_value(passwords_reply(Passwords{})),
            nlohmann::json::parse(
                R"({"password":null,"sslpassword":null,"ssh_password":null,"ssh_private_key_passphrase":null})"));

  // The internal type and its reply type are both printed, as either could reach a log. A search
  // for hunter2 also finds ssh-hunter2, so one check covers both values.
  const std::string shown[] = {debug_string(secrets), debug_string(passwords_reply(secrets))};
  for (const auto& text : shown) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("password: Some(<redacted>), sslpassword: None, ssh_password: Some(<redacted>), "
                        "ssh_private_key_passphrase: Some(<redacted>) }"),
              std::string::npos)
        << text;
  }
  // rfind from position 0 can match only at the front, which makes this a prefix test on the
  // type's name.
  EXPECT_EQ(shown[0].rfind("Passwords { ", 0), 0u);
  EXPECT_EQ(shown[1].rfind("ConnectionPasswords { ", 0), 0u);
}

// Every call fails, with a text that must never reach the caller.
class FailingStore final : public secrets::SecretsStore {
 public:
  Result<std::optional<std::string>> get(const secrets::SecretEntry&) override { return fail(); }
  Result<bool> remove(const secrets::SecretEntry&) override { return fail(); }

 private:
  Result<void> do_set(const secrets::SecretEntry&, std::string_view) override { return fail(); }
  // Returns a bare Error, which converts to each of the Result types above, so one helper serves
  // all three overrides.
  static Error fail() { return Error::generic("the store is down"); }
};

TEST(ConnectionSecretsStoreFailure, BecomesTheFixedTextsAndCodes) {
  FailingStore store;
  // The first tuple spells out its type so that the bare braces after it are read as the same
  // tuple. Each row holds at least one secret, since a save with none does not touch the store.
  for (const auto& [pw, ssl, ssh, pp] : {std::tuple<Opt, Opt, Opt, Opt>{"p", {}, {}, {}},
                                         {{}, "s", {}, {}},
                                         {"p", {}, {}, "k"}}) {
    auto saved = save_passwords(store, "c", pw, ssl, ssh, pp);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "Could not save password.");
  }
  // Nothing to save: the store is not called at all.
  EXPECT_TRUE(save_passwords(store, "c", {}, {}, {}, {}).ok());
  delete_passwords(store, "c");

  struct Case {
    DbConnectDetailsLoad details;
    std::string code;
  };
  // A failed read gives the same codes as a missing item: the SSH flag alone asks for sslpassword,
  // and the password flag beside the SSL flag gives the combined code.
  const Case cases[] = {
      {pg(true, false, false, false), "password_has_to_be_entered"},
      {pg(false, true, false, false), "sslpassword_has_to_be_entered"},
      {pg(false, false, true, false), "sslpassword_has_to_be_entered"},
      {pg(true, true, false, true), "password_and_sslpassword_has_to_be_entered"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_connect_secrets(store, "c", c.details);
    ASSERT_FALSE(resolved.ok()) << c.code;
    EXPECT_EQ(resolved.error().display(), c.code);
  }
  // No flag: the store is never asked.
  EXPECT_TRUE(resolve_connect_secrets(store, "c", pg(false, false, false, false)).ok());
}

TEST(ConnectionSecretsResolution, RulesOverTheInMemoryStore) {
  for (const auto& c : secrets_test::resolution_cases()) {
    SCOPED_TRACE(c.name);
    // A new store for each row keeps an item set by one row from answering the next.
    secrets::MemorySecretsStore store;
    if (c.stored) {
      // The id must match the one resolved below. No item and a record of four nulls are different
      // states: ssh-pw-no-item ends in password_and_sslpassword_has_to_be_entered, pw-before-ssh
      // in password_has_to_be_entered.
      ASSERT_TRUE(store.set(*keyring_entry("c"), *c.stored).ok());
    }
    EXPECT_EQ(secrets_test::outcome(resolve_connect_secrets(store, "c", c.details)), c.expected);
  }
}

}  // namespace
}  // namespace veltrane::database
