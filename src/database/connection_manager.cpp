/*
 * Keeps the open clients and the SSH tunnels they share in two maps, and holds the rules for when
 * an entry leaves either. Clients are stored per pair of connection id and client id, tunnels per
 * connection id alone, so removing a client has to look at its siblings before the tunnel may go.
 * Lookups hand out copies, which stay usable by their holders after the entry is removed. The
 * embedded DuckDB client is opened on demand and goes into the same map.
 */
#include "database/connection_manager.hpp"

#include <vector>

namespace veltrane::database {

ConnectionManager::ConnectionManager(std::shared_ptr<db::SettingsStore> store, SqliteHandle app_db)
    : store(std::move(store)) {
  open_connections.emplace(ConnectionKey{kAppDbConnId, std::nullopt}, Connection{std::move(app_db), {}, nullptr});
}

// The copy carries its own tunnel reference, so a disconnect in the meantime does not stop the
// tunnel under its holder.
Result<Connection> ConnectionManager::get_connection(const std::string& conn_id,
                                                         const std::optional<std::string>& client_id) const {
  const auto it = open_connections.find(ConnectionKey{conn_id, client_id});
  if (it == open_connections.end()) return Error::database_not_loaded(conn_id, client_id);
  return it->second;
}

Result<Passwords> ConnectionManager::get_connection_passwords(const std::string& conn_id) const {
  // Only the entry without a client id is consulted; an id open solely under client ids is
  // answered as not loaded.
  const auto it = open_connections.find(ConnectionKey{conn_id, std::nullopt});
  if (it == open_connections.end()) return Error::database_not_loaded(conn_id, std::nullopt);
  return it->second.passwords;
}

void ConnectionManager::insert(ConnectionKey key, Connection connection) {
  auto it = open_connections.find(key);
  if (it == open_connections.end()) {
    open_connections.emplace(std::move(key), std::move(connection));
    return;
  }
  // The old client is closed only after the new one is in place.
  [[maybe_unused]] Connection replaced = std::exchange(it->second, std::move(connection));
}

void ConnectionManager::disconnect(const std::string& conn_id, const std::optional<std::string>& client_id) {
  // Erased before the scan, or the entry would find itself and keep the tunnel. With clients "x"
  // and "y" on one id, closing "x" leaves the tunnel and closing "y" then drops it.
  open_connections.erase(ConnectionKey{conn_id, client_id});
  for (const auto& [key, connection] : open_connections) {
    if (key.conn_id == conn_id) return;  // the tunnel still serves this client
  }
  ssh_tunnels.erase(conn_id);
}

void ConnectionManager::disconnect_connection(const std::string& conn_id) {
  // Clients go first, while the registry still holds the tunnel they may run through;
  // disconnect_all keeps the same order.
  std::erase_if(open_connections, [&conn_id](const auto& entry) { return entry.first.conn_id == conn_id; });
  ssh_tunnels.erase(conn_id);
}

void ConnectionManager::disconnect_all() {
  open_connections.clear();
  ssh_tunnels.clear();
}

SshTunnelHandle ConnectionManager::ssh_tunnel(const std::string& conn_id) const {
  const auto it = ssh_tunnels.find(conn_id);
  return it == ssh_tunnels.end() ? nullptr : it->second;
}

boost::asio::awaitable<Result<void>> ConnectionManager::ensure_embedded_duckdb(const std::string& conn_id) {
  // Other ids succeed without any work, so a caller need not check the id first.
  if (conn_id != kEmbeddedDuckdbConnId) co_return ok();
  if (open_connections.contains(ConnectionKey{conn_id, std::nullopt})) co_return ok();
  // Nothing ever cancels the embedded connection's open.
  auto connecting = DuckDbClient::connect_in_memory(conn_id, std::nullopt, std::nullopt, runtime::CancellationToken(),
                                                    kEmbeddedDuckdbThreads, true);
  // The map can change during this wait unless the write lock is held: a second caller would also
  // find no entry and open another client.
  auto client = co_await std::move(connecting);
  // Nothing has been registered at this point, so the next call tries again.
  if (!client) co_return Error::generic("Failed to connect to internal DuckDB database: " + client.error().display());
  auto handle = std::make_shared<runtime::AsyncMutex<DuckDbClient>>(std::move(*client));
  insert(ConnectionKey{conn_id, std::nullopt},
         Connection{DbClient(DbClient::Duckdb{std::move(handle)}), {}, nullptr});
  co_return ok();
}

}  // namespace veltrane::database
