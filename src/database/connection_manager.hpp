// ConnectionManager: the one registry of live database clients, keyed by
// (connection id, optional client id), with the SSH tunnels the clients of a
// connection id share and the settings-store handle the saved-connection
// commands read. Built at set-up around the internal SQLite client
// ("app_db"); callers reach it only through DbState's reader-writer lock and
// it does no locking of its own. Removing an entry releases its client (each
// engine client cleans up when its last holder lets go) and its tunnel
// reference; a tunnel stops when its last reference goes.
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
#include "core/runtime/cancellation_token.hpp"
#include "database/connection_details.hpp"
#include "database/database.hpp"
#include "database/legacy_connections.hpp"
#include "ssh_tunnel/ssh_tunnel.hpp"

namespace veltrane::db {
class SettingsStore;
}

namespace veltrane::database {

inline constexpr const char* kAppDbConnId = "app_db";
inline constexpr const char* kEmbeddedDuckdbConnId = "embedded_duckdb";
// The embedded DuckDB reads result files, mostly a page's batch at a time.
// Their row groups hold up to a million rows and DuckDB scans a row group on
// one thread, but every thread of a query sets up its own scan state: with
// one thread a core, a 1,000-row batch on a busy machine cost two to three
// times the time and CPU it costs on two.
inline constexpr int kEmbeddedDuckdbThreads = 2;

struct ConnectionKey {
  std::string conn_id;
  std::optional<std::string> client_id;
  friend auto operator<=>(const ConnectionKey&, const ConnectionKey&) = default;
};

// The four secrets a connection was opened with (all empty for app_db).
struct Passwords {
  std::optional<std::string> password;
  std::optional<std::string> sslpassword;
  std::optional<std::string> ssh_password;
  std::optional<std::string> ssh_private_key_passphrase;
};

using SshTunnelHandle = std::shared_ptr<ssh_tunnel::SshTunnel>;

struct Connection {
  DbClient db_client;
  Passwords passwords;
  SshTunnelHandle tunnel;  // null: the client reaches its server directly
};

class ConnectionManager {
 public:
  // Registers `app_db` under ("app_db", no client id) with empty secrets.
  ConnectionManager(std::shared_ptr<db::SettingsStore> store, SqliteHandle app_db);

  // The live client of (conn_id, client_id), or DatabaseNotLoaded.
  Result<Connection> get_connection(const std::string& conn_id, const std::optional<std::string>& client_id) const;
  // Copies of the secrets of (conn_id, no client id), or DatabaseNotLoaded.
  Result<Passwords> get_connection_passwords(const std::string& conn_id) const;

  // Keeps `connection` under `key`, replacing an earlier one, which is
  // released only once the new one is in.
  void insert(ConnectionKey key, Connection connection);

  // Closes one client; the connection id's tunnel goes once no client of
  // that id is left (also when the pair was not open).
  void disconnect(const std::string& conn_id, const std::optional<std::string>& client_id);
  // Closes every client of `conn_id`, whatever its client id, and its tunnel.
  void disconnect_connection(const std::string& conn_id);
  // Closes and drops every client (app_db included) and every tunnel.
  void disconnect_all();

  // Opens the embedded DuckDB client when `conn_id` names it and it is not
  // open yet; any other id: nothing. Needs the write lock.
  boost::asio::awaitable<Result<void>> ensure_embedded_duckdb(const std::string& conn_id);

  // Opens a client for `details` and registers it under (conn_id,
  // client_id) in place of what was there; needs the write lock for the
  // whole call. PostgreSQL and MySQL may go through the connection id's SSH
  // tunnel, created or reused (a tunnel whose settings differ from the
  // details' or whose listener has ended is replaced; details without SSH
  // host or user reuse a listening one as it is). A registered chDB
  // client whose worker still runs is kept as it is. Every wait is raced
  // against `token`; a fired token is answered OperationCancelledByUser and
  // whatever was opened late is released unregistered. On failure nothing
  // is registered (a tunnel created for the attempt stays, for the next).
  boost::asio::awaitable<Result<void>> do_connect(std::string conn_id, std::optional<std::string> client_id,
                                                  std::optional<std::string> jupyter_session_id,
                                                  DbConnectDetailsLoad details, Passwords secrets,
                                                  std::optional<std::string> named_collections_xml,
                                                  runtime::CancellationToken token);

  // Connections saved by earlier versions (legacy_connections.cpp). The
  // saved ids in stored order, exact repeats (same id, name and type)
  // dropped; a missing or unreadable list, or any unreadable element, gives
  // an empty list. The details under "db:<conn_id>": a tagged load form, or
  // a bare server record without "type" taken as PostgreSQL.
  static std::vector<ConnId> _list_saved_connection_ids_legacy(const LegacyStoreRead& read);
  static Result<DbConnectDetailsLoad> load_connection_details_legacy(const LegacyStoreRead& read,
                                                                     const std::string& conn_id);

  size_t size() const { return open_connections.size(); }
  bool contains(const ConnectionKey& key) const { return open_connections.contains(key); }
  // The tunnel registered for `conn_id`, or null.
  SshTunnelHandle ssh_tunnel(const std::string& conn_id) const;
  const std::shared_ptr<db::SettingsStore>& settings_store() const { return store; }

 private:
  // The tunnel for a tunnelled connect: the registered one when it still
  // matches `config` and listens, else a new one (registered before the
  // database connect is tried).
  boost::asio::awaitable<Result<SshTunnelHandle>> tunnel_for(std::string conn_id, ssh_tunnel::SshTunnelConfig config,
                                                             runtime::CancellationToken token);
  // chDB: the registered client of the pair when its worker still runs.
  bool chdb_still_running(const ConnectionKey& key) const;

  std::shared_ptr<db::SettingsStore> store;
  std::map<ConnectionKey, Connection> open_connections;
  std::map<std::string, SshTunnelHandle> ssh_tunnels;
};

}  // namespace veltrane::database
