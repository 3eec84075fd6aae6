/*
 * Keeps a connection's secrets as one text in the secrets store and turns the flags of saved
 * details into either the secrets to connect with or the code for what to ask. Writing chooses the
 * form of the text by which secrets are present, while reading chooses it by the flags, so the two
 * must agree: a JSON record read with only has_password set would be taken whole as the password.
 * Saving, reading and deleting all build their entry through keyring_entry and so reach the same
 * item. Nothing is kept between calls.
 */
#include "database/connection_secrets.hpp"

#include <utility>
#include <variant>

namespace veltrane::database {

namespace {

bool flag(const std::optional<bool>& f) { return f.value_or(false); }

// The secrets of the store's item, or none when it cannot be opened, read or
// has no value. Which of these it was does not matter to any caller.
std::optional<std::string> read_item(secrets::SecretsStore& store, const std::string& conn_id) {
  auto entry = keyring_entry(conn_id);
  if (!entry) return std::nullopt;
  auto value = store.get(*entry);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<Passwords> resolve_server(secrets::SecretsStore& store, const std::string& conn_id,
                                         const ConnectDetailsLoad& d) {
  const bool ssl = flag(d.has_ssl_password);
  const bool ssh = flag(d.has_ssh_password);
  const bool passphrase = flag(d.has_ssh_private_key_passphrase);

  // One flag is enough to expect the record, because save_passwords writes that form as soon as
  // one of these three secrets is present.
  if (ssl || ssh || passphrase) {
    // The front end's prompts follow these codes: a store that gives no
    // record asks for the database's secrets, whichever flag led here.
    auto value = read_item(store, conn_id);
    std::optional<ConnectionPasswords> record;
    if (value) record = read_secrets_record(*value);
    if (!record) return d.has_password ? Error::needs_password_and_ssl_password() : Error::needs_ssl_password();
    if (d.has_password && !record->password) return Error::needs_password();
    // The passphrase flag alone picks the code, even if the record holds the passphrase: with both
    // flagged and only ssh_password absent, the answer is still NeedsSshCredentials.
    if (ssh && !record->ssh_password) return passphrase ? Error::needs_ssh_credentials() : Error::needs_ssh_password();
    if (passphrase && !record->ssh_private_key_passphrase) return Error::needs_ssh_private_key_passphrase();
    // The record's other secrets as they are: an absent TLS key passphrase
    // opens the connection without one.
    Passwords out;
    // An unflagged database password in the record is left behind, unlike the three secrets below.
    if (d.has_password) out.password = std::move(record->password);
    out.sslpassword = std::move(record->sslpassword);
    out.ssh_password = std::move(record->ssh_password);
    out.ssh_private_key_passphrase = std::move(record->ssh_private_key_passphrase);
    return out;
  }

  if (d.has_password) {
    auto value = read_item(store, conn_id);
    if (!value) return Error::needs_password();
    Passwords out;
    // Taken verbatim and never parsed, so a password that starts with a brace survives here.
    out.password = std::move(*value);
    return out;
  }
  return Passwords{};
}

void append_secret(std::string& out, std::string_view key, const std::optional<std::string>& secret) {
  out += key;
  out += secret ? ": Some(<redacted>)" : ": None";
}

template <class T>
std::string secrets_debug(std::string_view name, const T& s) {
  std::string out(name);
  out += " { ";
  append_secret(out, "password", s.password);
  out += ", ";
  append_secret(out, "sslpassword", s.sslpassword);
  out += ", ";
  append_secret(out, "ssh_password", s.ssh_password);
  out += ", ";
  append_secret(out, "ssh_private_key_passphrase", s.ssh_private_key_passphrase);
  out += " }";
  return out;
}

}  // namespace

Result<secrets::SecretEntry> keyring_entry(const std::string& conn_id) {
  auto entry = secrets::SecretEntry::make(std::string(secrets::kAppService),
                                          std::string(kConnectionAccountPrefix) + conn_id);
  if (!entry) return Error::generic(std::string(kCouldNotSavePassword));
  return entry;
}

std::string secrets_record_text(const ConnectionPasswords& passwords) { return json::to_string(passwords); }

std::optional<ConnectionPasswords> read_secrets_record(std::string_view value) {
  // The reader also takes a record written as an array; a stored value is
  // only ever the object form, so anything else is a bare password.
  const auto start = value.find_first_not_of(" \t\r\n");
  // Blank text gives npos, which must be tested before indexing. Two spaces and then a brace give
  // start 2 and go on to the parser.
  if (start == std::string_view::npos || value[start] != '{') return std::nullopt;
  auto record = json::from_str<ConnectionPasswords>(value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<void> save_passwords(secrets::SecretsStore& store, const std::string& conn_id,
                            const std::optional<std::string>& password, const std::optional<std::string>& sslpassword,
                            const std::optional<std::string>& ssh_password,
                            const std::optional<std::string>& ssh_private_key_passphrase) {
  std::string value;
  if (sslpassword || ssh_password || ssh_private_key_passphrase) {
    // Built by position, so the order must match the fields of ConnectionPasswords. Nothing is
    // merged from the stored item: a caller changing one secret has to pass the others too.
    value = secrets_record_text(ConnectionPasswords{password, sslpassword, ssh_password, ssh_private_key_passphrase});
  } else if (password) {
    value = *password;
  } else {
    // Leaves before an entry is made, so this succeeds whatever the id.
    return ok();
  }
  auto entry = keyring_entry(conn_id);
  if (!entry) return std::move(entry).error();
  if (!store.set(*entry, value)) return Error::generic(std::string(kCouldNotSavePassword));
  return ok();
}

void delete_passwords(secrets::SecretsStore& store, const std::string& conn_id) {
  auto entry = keyring_entry(conn_id);
  if (entry) (void)store.remove(*entry);
}

Result<Passwords> resolve_connect_secrets(secrets::SecretsStore& store, const std::string& conn_id,
                                                  const DbConnectDetailsLoad& details) {
  // Both server kinds carry the same details type, so one resolver serves them.
  if (const auto* server = std::get_if<kPostgresql>(&details.value)) return resolve_server(store, conn_id, *server);
  if (const auto* server = std::get_if<kMysql>(&details.value)) return resolve_server(store, conn_id, *server);
  return Passwords{};
}

ConnectionPasswords passwords_reply(const Passwords& secrets) {
  return ConnectionPasswords{secrets.password, secrets.sslpassword, secrets.ssh_password,
                             secrets.ssh_private_key_passphrase};
}

std::string debug_string(const ConnectionPasswords& passwords) {
  return secrets_debug("ConnectionPasswords", passwords);
}

std::string debug_string(const Passwords& secrets) { return secrets_debug("Passwords", secrets); }

}  // namespace veltrane::database
