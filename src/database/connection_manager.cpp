#include "database/connection_manager.hpp"

namespace veltrane::database {

ConnectionManager::ConnectionManager(std::shared_ptr<db::SettingsStore> store, SqliteHandle app_db)
    : store_(std::move(store)) {
  connections_.emplace(ConnectionKey{kAppDbConnId, std::nullopt}, OpenConnection{std::move(app_db), {}});
}

Result<OpenConnection> ConnectionManager::get_connection(const std::string& conn_id,
                                                         const std::optional<std::string>& client_id) const {
  const auto it = connections_.find(ConnectionKey{conn_id, client_id});
  if (it == connections_.end()) return Error::database_not_loaded(conn_id, client_id);
  return it->second;
}

void ConnectionManager::insert(ConnectionKey key, OpenConnection connection) {
  connections_.insert_or_assign(std::move(key), std::move(connection));
}

bool ConnectionManager::remove(const ConnectionKey& key) { return connections_.erase(key) > 0; }

void ConnectionManager::disconnect_all() { connections_.clear(); }

boost::asio::awaitable<Result<void>> ConnectionManager::ensure_embedded_duckdb(const std::string& conn_id) {
  if (conn_id != kEmbeddedDuckdbConnId) co_return ok();
  if (connections_.contains(ConnectionKey{conn_id, std::nullopt})) co_return ok();
  // Nothing ever cancels the embedded connection's open.
  auto connecting = DuckDbClient::connect_in_memory(conn_id, std::nullopt, std::nullopt, runtime::CancellationToken());
  auto client = co_await std::move(connecting);
  if (!client) co_return Error::generic("Failed to connect to internal DuckDB database: " + client.error().display());
  auto handle = std::make_shared<runtime::AsyncMutex<DuckDbClient>>(std::move(*client));
  insert(ConnectionKey{conn_id, std::nullopt}, OpenConnection{DbClient(DbClient::Duckdb{std::move(handle)}), {}});
  co_return ok();
}

}  // namespace veltrane::database
