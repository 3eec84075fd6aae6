// The secrets of saved connections in the secrets store: one item per
// connection (service "veltrane", account "db:" + connection id) holding
// either the bare database password or, once an SSL or SSH secret exists, a
// compact JSON record of all four secrets. Also the check, before a connect,
// that every secret the load form's flags announce can be found, with one
// fixed error code per missing secret so the front end knows what to ask.
//
// Relies on the one secrets store (secrets/secrets_store.hpp) and the strict
// JSON reader. The store calls block: run these functions on the blocking
// pool. Guarantees: store failures never surface as store texts (writing
// answers "Could not save password.", reading answers a secret code), and no
// secret reaches a log line or a debug form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "database/connection_details.hpp"
#include "database/connection_manager.hpp"
#include "secrets/secrets_store.hpp"

namespace veltrane::database {

inline constexpr std::string_view kConnectionAccountPrefix = "db:";
inline constexpr std::string_view kCouldNotSavePassword = "Could not save password.";

// The JSON record of a connection's item as it is read back. A key that is
// absent or null reads as none; other keys are ignored.
struct ConnectionPasswords {
  std::optional<std::string> password;
  std::optional<std::string> sslpassword;
  std::optional<std::string> ssh_password;
  std::optional<std::string> ssh_private_key_passphrase;

  friend bool operator==(const ConnectionPasswords&, const ConnectionPasswords&) = default;
};
VELTRANE_JSON_RECORD(ConnectionPasswords, password, sslpassword, ssh_password, ssh_private_key_passphrase)

// The item of connection `conn_id`; fails with "Could not save password.".
Result<secrets::SecretEntry> keyring_entry(const std::string& conn_id);

// The record form of an item's value: the four keys in order, none as null,
// no white space.
std::string secrets_record_text(const ConnectionPasswords& passwords);
// The record held by an item's value, or none when the value is not a JSON
// object of that shape (a bare password, a key twice, a number as a secret).
std::optional<ConnectionPasswords> read_secrets_record(std::string_view value);

// Writes the secrets of `conn_id`: the record when an SSL or SSH secret is
// present, else the bare password; with no secret at all the item is left as
// it is. Failure: GenericError "Could not save password.".
Result<void> save_passwords(secrets::SecretsStore& store, const std::string& conn_id,
                            const std::optional<std::string>& password, const std::optional<std::string>& sslpassword,
                            const std::optional<std::string>& ssh_password,
                            const std::optional<std::string>& ssh_private_key_passphrase);

// Removes the item of `conn_id`; every failure is ignored.
void delete_passwords(secrets::SecretsStore& store, const std::string& conn_id);

// The secrets a connect of `details` under `conn_id` opens with, read from
// the store as the flags ask, or the code the front end prompts by, first
// failing check first:
//  - an SSL or SSH flag and no readable record: NeedsPasswordAndSslPassword
//    with has_password, else NeedsSslPassword (the SSH flags too);
//  - has_password and no password in the record: NeedsPassword;
//  - has_ssh_password and no ssh_password: NeedsSshCredentials when the
//    passphrase is flagged too, else NeedsSshPassword;
//  - the passphrase flagged and absent: NeedsSshPrivateKeyPassphrase;
//  - only has_password: the whole value is the password, no item gives
//    NeedsPassword.
// A record's TLS key passphrase is taken as it is, flagged or not. File kinds
// and details without a flag never read the store.
Result<Passwords> resolve_connect_secrets(secrets::SecretsStore& store, const std::string& conn_id,
                                                  const DbConnectDetailsLoad& details);

// The reply of get_connection_passwords as its declared record: written with
// json::to_string it gives the four keys in record order, each a string or
// null (json::to_value gives the same object).
ConnectionPasswords passwords_reply(const Passwords& secrets);

// Debug forms for log lines; a present secret shows as Some(<redacted>).
std::string debug_string(const ConnectionPasswords& passwords);
std::string debug_string(const Passwords& secrets);

}  // namespace veltrane::database
