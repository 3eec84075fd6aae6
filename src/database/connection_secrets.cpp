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

// The code that asks for exactly the secrets missing: the database's two
// first (the front end has no code for a mix of both groups), then the SSH
// ones.
Error missing_secrets_code(bool password, bool sslpassword, bool ssh_password, bool passphrase) {
  if (password && sslpassword) return Error::needs_password_and_ssl_password();
  if (password) return Error::needs_password();
  if (sslpassword) return Error::needs_ssl_password();
  if (ssh_password && passphrase) return Error::needs_ssh_credentials();
  if (ssh_password) return Error::needs_ssh_password();
  return Error::needs_ssh_private_key_passphrase();
}

Result<ConnectionSecrets> resolve_server(secrets::SecretsStore& store, const std::string& conn_id,
                                         const ConnectDetailsLoad& d) {
  const bool ssl = flag(d.has_ssl_password);
  const bool ssh = flag(d.has_ssh_password);
  const bool passphrase = flag(d.has_ssh_private_key_passphrase);

  if (ssl || ssh || passphrase) {
    auto value = read_item(store, conn_id);
    ConnectionPasswords found;
    if (value) {
      auto record = read_secrets_record(*value);
      // A bare value is the password alone: the other secrets were never
      // saved with it.
      if (record) {
        found = std::move(*record);
      } else {
        found.password = std::move(*value);
      }
    }
    const bool no_password = d.has_password && !found.password;
    const bool no_sslpassword = ssl && !found.sslpassword;
    const bool no_ssh_password = ssh && !found.ssh_password;
    const bool no_passphrase = passphrase && !found.ssh_private_key_passphrase;
    if (no_password || no_sslpassword || no_ssh_password || no_passphrase)
      return missing_secrets_code(no_password, no_sslpassword, no_ssh_password, no_passphrase);
    ConnectionSecrets out;
    if (d.has_password) out.password = std::move(found.password);
    out.sslpassword = std::move(found.sslpassword);
    out.ssh_password = std::move(found.ssh_password);
    out.ssh_private_key_passphrase = std::move(found.ssh_private_key_passphrase);
    return out;
  }

  if (d.has_password) {
    auto value = read_item(store, conn_id);
    if (!value) return Error::needs_password();
    ConnectionSecrets out;
    out.password = std::move(*value);
    return out;
  }
  return ConnectionSecrets{};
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
    value = secrets_record_text(ConnectionPasswords{password, sslpassword, ssh_password, ssh_private_key_passphrase});
  } else if (password) {
    value = *password;
  } else {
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

Result<ConnectionSecrets> resolve_connect_secrets(secrets::SecretsStore& store, const std::string& conn_id,
                                                  const DbConnectDetailsLoad& details) {
  if (const auto* server = std::get_if<kPostgresql>(&details.value)) return resolve_server(store, conn_id, *server);
  if (const auto* server = std::get_if<kMysql>(&details.value)) return resolve_server(store, conn_id, *server);
  return ConnectionSecrets{};
}

ConnectionPasswords passwords_reply(const ConnectionSecrets& secrets) {
  return ConnectionPasswords{secrets.password, secrets.sslpassword, secrets.ssh_password,
                             secrets.ssh_private_key_passphrase};
}

std::string debug_string(const ConnectionPasswords& passwords) {
  return secrets_debug("ConnectionPasswords", passwords);
}

std::string debug_string(const ConnectionSecrets& secrets) { return secrets_debug("Passwords", secrets); }

}  // namespace veltrane::database
