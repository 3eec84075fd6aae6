// ConnectionManager: the one registry of live database clients, keyed by
// (connection id, optional client id), with the settings-store handle the
// saved-connection commands read. Built at set-up around the internal SQLite
// client ("app_db"); callers reach it only through DbState's reader-writer
// lock. Each open connection keeps its DbClient (database/database.hpp).
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "database/database.hpp"

namespace veltrane::db {
class SettingsStore;
}

namespace veltrane::database {

inline constexpr const char* kAppDbConnId = "app_db";
inline constexpr const char* kEmbeddedDuckdbConnId = "embedded_duckdb";

struct ConnectionKey {
  std::string conn_id;
  std::optional<std::string> client_id;
  friend auto operator<=>(const ConnectionKey&, const ConnectionKey&) = default;
};


// The four secrets a connection was opened with (all empty for app_db).
struct ConnectionSecrets {
  std::optional<std::string> password;
  std::optional<std::string> sslpassword;
  std::optional<std::string> ssh_password;
  std::optional<std::string> ssh_private_key_passphrase;
};

struct OpenConnection {
  DbClient client;
  ConnectionSecrets secrets;
};

class ConnectionManager {
 public:
  // Registers `app_db` under ("app_db", no client id) with empty secrets.
  ConnectionManager(std::shared_ptr<db::SettingsStore> store, SqliteHandle app_db);

  // The live client of (conn_id, client_id), or DatabaseNotLoaded.
  Result<OpenConnection> get_connection(const std::string& conn_id, const std::optional<std::string>& client_id) const;

  // Keeps `connection` under `key`, replacing (and so closing) an earlier one.
  void insert(ConnectionKey key, OpenConnection connection);
  // Removes one client; false when there was none.
  bool remove(const ConnectionKey& key);

  // Closes and drops every client, app_db included.
  void disconnect_all();

  // Opens the embedded DuckDB client when `conn_id` names it and it is not
  // open yet; any other id: nothing. Needs the write lock.
  boost::asio::awaitable<Result<void>> ensure_embedded_duckdb(const std::string& conn_id);

  size_t size() const { return connections_.size(); }
  const std::shared_ptr<db::SettingsStore>& settings_store() const { return store_; }

 private:
  std::shared_ptr<db::SettingsStore> store_;
  std::map<ConnectionKey, OpenConnection> connections_;
};

}  // namespace veltrane::database
