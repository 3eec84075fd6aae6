// Records that command arguments decode into (camelCase argument keys, but
// snake_case members inside a record, as the front end sends them). The
// strict JSON reader gives their failure texts: missing, duplicate and
// mistyped members, unknown variants, array forms of the wrong length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace veltrane::commands {

// A saved PostgreSQL or MySQL connection, secrets replaced by presence flags.
struct ConnectDetailsLoad {
  std::string name;
  std::string database;
  std::string host;
  uint16_t port = 0;
  std::string user;
  bool has_password = false;
  std::optional<std::string> variant;
  std::optional<bool> has_ssl_password;
  std::optional<std::string> sslmode;
  std::optional<std::string> sslkey;
  std::optional<std::string> sslcert;
  std::optional<std::string> sslrootcert;
  std::optional<bool> ssh_tunnel_enabled;
  std::optional<std::string> ssh_host;
  std::optional<uint16_t> ssh_port;
  std::optional<std::string> ssh_user;
  std::optional<bool> has_ssh_password;
  std::optional<std::string> ssh_private_key_path;
  std::optional<bool> has_ssh_private_key_passphrase;
};
VELTRANE_JSON_RECORD(ConnectDetailsLoad, name, database, host, port, user, has_password, variant, has_ssl_password,
                     sslmode, sslkey, sslcert, sslrootcert, ssh_tunnel_enabled, ssh_host, ssh_port, ssh_user,
                     has_ssh_password, ssh_private_key_path, has_ssh_private_key_passphrase)

// A saved SQLite, DuckDB or chDB connection.
struct ConnectDetailsLoadFile {
  std::string name;
  std::string path;
  bool has_password = false;
};
VELTRANE_JSON_RECORD(ConnectDetailsLoadFile, name, path, has_password)

// Tagged by "type": postgresql, mysql, sqlite, duckdb, chdb.
struct DbConnectDetailsLoad {
  std::variant<ConnectDetailsLoad, ConnectDetailsLoad, ConnectDetailsLoadFile, ConnectDetailsLoadFile,
               ConnectDetailsLoadFile>
      value;
};
constexpr auto json_union(DbConnectDetailsLoad*) {
  using namespace veltrane::json;
  return internal_union<DbConnectDetailsLoad>("DbConnectDetailsLoad", "type", &DbConnectDetailsLoad::value,
                                              struct_variant("postgresql"), struct_variant("mysql"),
                                              struct_variant("sqlite"), struct_variant("duckdb"),
                                              struct_variant("chdb"));
}

// A PostgreSQL or MySQL connection as created or edited, with its secrets.
struct ConnectDetailsCreate {
  std::string name;
  std::string database;
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> user;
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

struct DbConnectDetailsCreate {
  std::variant<ConnectDetailsCreate, ConnectDetailsCreate, ConnectDetailsCreateFile, ConnectDetailsCreateFile,
               ConnectDetailsCreateFile>
      value;
};
constexpr auto json_union(DbConnectDetailsCreate*) {
  using namespace veltrane::json;
  return internal_union<DbConnectDetailsCreate>("DbConnectDetailsCreate", "type", &DbConnectDetailsCreate::value,
                                                struct_variant("postgresql"), struct_variant("mysql"),
                                                struct_variant("sqlite"), struct_variant("duckdb"),
                                                struct_variant("chdb"));
}

enum class ConnectionType { Postgresql, Mysql, Duckdb, Sqlite, Chdb };
constexpr auto json_enum(ConnectionType*) {
  return veltrane::json::names<ConnectionType>("ConnectionType", {{ConnectionType::Postgresql, "postgresql"},
                                                                   {ConnectionType::Mysql, "mysql"},
                                                                   {ConnectionType::Duckdb, "duckdb"},
                                                                   {ConnectionType::Sqlite, "sqlite"},
                                                                   {ConnectionType::Chdb, "chdb"}});
}

// One import run. Also accepted as an array of the nine values in order.
struct EtlConfig {
  std::string run_id;
  std::string source_image;
  std::string source_config;
  std::string configured_catalog;
  std::string destination_schema;
  std::optional<std::string> state;
  nlohmann::json stream_to_raw_table_names;
  std::string container_id;
  std::string conn_id;
};
VELTRANE_JSON_RECORD(EtlConfig, run_id, source_image, source_config, configured_catalog, destination_schema, state,
                     stream_to_raw_table_names, container_id, conn_id)

// The connector of a check or discover step; a whole EtlConfig reads too.
struct EtlConfigCheckAndDiscover {
  std::string source_image;
  std::string source_config;
};
VELTRANE_JSON_RECORD(EtlConfigCheckAndDiscover, source_image, source_config)

}  // namespace veltrane::commands
