// The secret-resolution rules of a connect as one table: what the store
// holds, the flags of the details, and the code or the secrets found. Run
// over the in-memory store and over the real Secret Service.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_secrets/load_details.hpp"
#include "database/connection_secrets.hpp"

namespace veltrane::database::secrets_test {

using Opt = std::optional<std::string>;

// What a connect found: the secrets in their reply form, or the code.
inline std::string outcome(const Result<Passwords>& r) {
  return r ? json::to_string(passwords_reply(*r)) : r.error().display();
}

inline std::string secrets_text(Opt pw, Opt ssl, Opt ssh, Opt pp) {
  return secrets_record_text(ConnectionPasswords{std::move(pw), std::move(ssl), std::move(ssh), std::move(pp)});
}

inline DbConnectDetailsLoad sqlite_with_password() {
  using V = decltype(DbConnectDetailsLoad::value);
  return DbConnectDetailsLoad{V(std::in_place_index<kSqlite>, ConnectDetailsLoadFile{"n", "x.db", true})};
}

struct ResolutionCase {
  const char* name;
  Opt stored;  // none: no item
  DbConnectDetailsLoad details;
  std::string expected;  // the code, or the secrets in reply form
};

// pg(has_password, ssl, ssh, passphrase). Without a readable record every
// SSL or SSH flag asks for the database's secrets; then the password, the SSH
// password (with the passphrase flagged: both SSH secrets) and the passphrase
// are checked in turn.
inline std::vector<ResolutionCase> resolution_cases() {
  const std::string bare = "hunter2";
  return {
      {"ssh-no-item", {}, pg(false, false, true, false), "sslpassword_has_to_be_entered"},
      {"ssh-pw-no-item", {}, pg(true, false, true, false), "password_and_sslpassword_has_to_be_entered"},
      {"ssh-both-no-item", {}, pg(false, false, true, true), "sslpassword_has_to_be_entered"},
      {"passphrase-no-item", {}, server(kMysql, false, false, false, true), "sslpassword_has_to_be_entered"},
      {"ssl-pw-no-item", {}, pg(true, true, true, true), "password_and_sslpassword_has_to_be_entered"},
      // A bare value is no record.
      {"ssl-bare", bare, pg(false, true, false, false), "sslpassword_has_to_be_entered"},
      {"ssl-pw-bare", bare, pg(true, true, false, false), "password_and_sslpassword_has_to_be_entered"},
      {"ssh-pw-bare", bare, pg(true, false, true, false), "password_and_sslpassword_has_to_be_entered"},
      {"ssl-pw-garbage", std::string(R"({"password":1})"), pg(true, true, false, false),
       "password_and_sslpassword_has_to_be_entered"},
      {"pw-not-in-record", secrets_text({}, "s", {}, {}), pg(true, true, false, false), "password_has_to_be_entered"},
      {"pw-before-ssh", secrets_text({}, {}, {}, {}), pg(true, false, true, true), "password_has_to_be_entered"},
      {"pw-no-item", {}, pg(true, false, false, false), "password_has_to_be_entered"},
      {"ssh-missing", secrets_text({}, "s", {}, {}), pg(false, true, true, false), "ssh_password_has_to_be_entered"},
      {"ssh-missing-passphrase-present", secrets_text({}, {}, {}, "k"), pg(false, false, true, true),
       "ssh_credentials_have_to_be_entered"},
      {"ssh-and-passphrase-none", secrets_text({}, "s", {}, {}), pg(false, false, true, true),
       "ssh_credentials_have_to_be_entered"},
      {"passphrase-missing", secrets_text("p", {}, "h", {}), pg(true, false, true, true),
       "ssh_private_key_passphrase_has_to_be_entered"},
      {"ssl-null", secrets_text("p", {}, {}, {}), pg(true, true, false, false), secrets_text("p", {}, {}, {})},
      // Found: a record's secrets as they are, the password only when flagged.
      {"pw-not-flagged", secrets_text("p", "s", {}, {}), pg(false, true, false, false), secrets_text({}, "s", {}, {})},
      {"unflagged-kept", secrets_text({}, {}, "h", "k"), pg(false, false, false, true), secrets_text({}, {}, "h", "k")},
      {"extra-key", std::string(R"({"password":"p","sslpassword":"s","note":"x"})"), pg(true, true, false, false),
       secrets_text("p", "s", {}, {})},
      {"bare-password", bare, pg(true, false, false, false), secrets_text(bare, {}, {}, {})},
      {"record-as-bare", secrets_text("p", "s", {}, {}), pg(true, false, false, false),
       secrets_text(secrets_text("p", "s", {}, {}), {}, {}, {})},
      // The store is not read: no flag, or a file kind.
      {"no-flag", bare, pg(false, false, false, false), secrets_text({}, {}, {}, {})},
      {"sqlite", bare, sqlite_with_password(), secrets_text({}, {}, {}, {})},
  };
}

}  // namespace veltrane::database::secrets_test
