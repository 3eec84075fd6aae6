// The details of a database connection in its two forms: the create form
// the front end hands over when a connection is created or edited (it
// carries the secrets), and the load form it sends with every connect (only
// one flag per secret). Both are unions tagged by "type" inside the
// payload's object; `ConnectionType` names a kind on its own.
//
// Relies on the strict JSON reader for every decoding text. Guarantees:
// the load form never holds a secret (`ConnectDetailsLoad::from` turns each
// secret into a flag), and the debug forms show a secret only as masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"

namespace veltrane::database {

// Kinds in their own order; the details unions put sqlite before duckdb.
enum class ConnectionType { Postgresql, Mysql, Duckdb, Sqlite, Chdb };
constexpr auto json_enum(ConnectionType*) {
  return json::names<ConnectionType>("ConnectionType", {{ConnectionType::Postgresql, "postgresql"},
                                                        {ConnectionType::Mysql, "mysql"},
                                                        {ConnectionType::Duckdb, "duckdb"},
                                                        {ConnectionType::Sqlite, "sqlite"},
                                                        {ConnectionType::Chdb, "chdb"}});
}

struct ConnectDetailsCreate;

// A PostgreSQL or MySQL connection without secrets. Only true in an optional
// flag means the secret is kept; false and none both mean it is not.
struct ConnectDetailsLoad {
  std::string name;
  std::string database;
  std::string host;
  uint16_t port = 0;
  std::string user;
  bool has_password = false;
  std::optional<std::string> variant;  // the front end's; carried unchanged
  std::optional<bool> has_ssl_password;
  std::optional<std::string> sslmode;
  std::optional<std::string> sslkey;
  std::optional<std::string> sslcert;
  std::optional<std::string> sslrootcert;
  std::optional<bool> ssh_tunnel_enabled;
  std::optional<std::string> ssh_host;
  std::optional<uint16_t> ssh_port;  // none: 22
  std::optional<std::string> ssh_user;
  std::optional<bool> has_ssh_password;
  std::optional<std::string> ssh_private_key_path;
  std::optional<bool> has_ssh_private_key_passphrase;

  // The load form of `details`, with `user` as its login name (the caller
  // resolves it; the create form's own user is not read). Each secret
  // becomes a true/false flag, never none; no secret is copied.
  static ConnectDetailsLoad from(const ConnectDetailsCreate& details, std::string user);
};
VELTRANE_JSON_RECORD(ConnectDetailsLoad, name, database, host, port, user, has_password, variant, has_ssl_password,
                     sslmode, sslkey, sslcert, sslrootcert, ssh_tunnel_enabled, ssh_host, ssh_port, ssh_user,
                     has_ssh_password, ssh_private_key_path, has_ssh_private_key_passphrase)

// A SQLite, DuckDB or chDB connection without its secret. `path` is the
// database file, for chDB its directory.
struct ConnectDetailsLoadFile {
  std::string name;
  std::string path;
  bool has_password = false;
};
VELTRANE_JSON_RECORD(ConnectDetailsLoadFile, name, path, has_password)

// A PostgreSQL or MySQL connection as created or edited, secrets at the
// places of the load form's flags. An empty secret is still a secret.
struct ConnectDetailsCreate {
  std::string name;
  std::string database;
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> user;  // none: the create command picks one
  std::optional<std::string> password;
  std::optional<std::string> variant;
  std::optional<std::string> sslpassword;
  std::optional<std::string> sslmode;
  std::optional<std::string> sslkey;
  std::optional<std::string> sslcert;
  std::optional<std::string> sslrootcert;
  std::optional<bool> ssh_tunnel_enabled;
  std::optional<std::string> ssh_host;
  std::optional<uint16_t> ssh_port;
  std::optional<std::string> ssh_user;
  std::optional<std::string> ssh_password;
  std::optional<std::string> ssh_private_key_path;
  std::optional<std::string> ssh_private_key_passphrase;
};
VELTRANE_JSON_RECORD(ConnectDetailsCreate, name, database, host, port, user, password, variant, sslpassword, sslmode,
                     sslkey, sslcert, sslrootcert, ssh_tunnel_enabled, ssh_host, ssh_port, ssh_user, ssh_password,
                     ssh_private_key_path, ssh_private_key_passphrase)

struct ConnectDetailsCreateFile {
  std::string name;
  std::string path;
  std::optional<std::string> password;
};
VELTRANE_JSON_RECORD(ConnectDetailsCreateFile, name, path, password)

// Positions of the kinds inside both details unions.
enum DetailsIndex : size_t { kPostgresql = 0, kMysql = 1, kSqlite = 2, kDuckdb = 3, kChdb = 4 };

// Tagged by "type": postgresql, mysql, sqlite, duckdb, chdb. The payload is
// read as its own record ("struct ConnectDetailsLoad" in messages).
struct DbConnectDetailsLoad {
  std::variant<ConnectDetailsLoad, ConnectDetailsLoad, ConnectDetailsLoadFile, ConnectDetailsLoadFile,
               ConnectDetailsLoadFile>
      value;
};
constexpr auto json_union(DbConnectDetailsLoad*) {
  using namespace veltrane::json;
  return internal_union<DbConnectDetailsLoad>("DbConnectDetailsLoad", "type", &DbConnectDetailsLoad::value,
                                              newtype_variant("postgresql"), newtype_variant("mysql"),
                                              newtype_variant("sqlite"), newtype_variant("duckdb"),
                                              newtype_variant("chdb"));
}

struct DbConnectDetailsCreate {
  std::variant<ConnectDetailsCreate, ConnectDetailsCreate, ConnectDetailsCreateFile, ConnectDetailsCreateFile,
               ConnectDetailsCreateFile>
      value;
};
constexpr auto json_union(DbConnectDetailsCreate*) {
  using namespace veltrane::json;
  return internal_union<DbConnectDetailsCreate>("DbConnectDetailsCreate", "type", &DbConnectDetailsCreate::value,
                                                newtype_variant("postgresql"), newtype_variant("mysql"),
                                                newtype_variant("sqlite"), newtype_variant("duckdb"),
                                                newtype_variant("chdb"));
}

// A saved connection as the front end receives it.
struct DbConnectDetailsWithId {
  std::string conn_id;
  DbConnectDetailsLoad details;
};
constexpr auto json_record(DbConnectDetailsWithId*) {
  using namespace veltrane::json;
  return record<DbConnectDetailsWithId>("DbConnectDetailsWithId", field("connId", &DbConnectDetailsWithId::conn_id),
                                        field("details", &DbConnectDetailsWithId::details));
}

// Debug forms for log lines: `Name { key: value, ... }`, texts quoted,
// optionals as None / Some(..). A present secret shows as Some(<redacted>).
std::string debug_string(const ConnectDetailsLoad& details);
std::string debug_string(const ConnectDetailsLoadFile& details);
std::string debug_string(const ConnectDetailsCreate& details);
std::string debug_string(const ConnectDetailsCreateFile& details);
std::string debug_string(const DbConnectDetailsLoad& details);
std::string debug_string(const DbConnectDetailsCreate& details);
std::string debug_string(const DbConnectDetailsWithId& details);

}  // namespace veltrane::database
