// ConnectionManager::do_connect: from a connection's details and secrets to
// a registered live client, with the SSH tunnel decision of the server
// kinds. Blocking driver connects run on the blocking pool and are raced
// against the operation's token; the loser runs on to its end there and its
// client is released unregistered.
#include <exception>
#include <functional>

#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race_blocking.hpp"
#include "database/connection_manager.hpp"

// Calls awaited here are made into named awaitables first: g++ 12 destroys
// converted temporaries of a co_await operand twice.

namespace veltrane::database {

namespace {

constexpr const char* kTarget = "veltrane::database::connection_manager";
constexpr uint16_t kDefaultSshPort = 22;

using runtime::awaitable;
using runtime::CancellationToken;

std::string debug_flag(const std::optional<bool>& flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

// The tunnel settings of `details`, or none when the SSH host or user is
// missing (the create path names which).
std::optional<ssh_tunnel::SshTunnelConfig> tunnel_config(const ConnectDetailsLoad& details,
                                                         const Passwords& secrets) {
  if (!details.ssh_host || !details.ssh_user) return std::nullopt;
  ssh_tunnel::SshTunnelConfig config;
  config.host = *details.ssh_host;
  config.port = details.ssh_port.value_or(kDefaultSshPort);
  config.user = *details.ssh_user;
  config.remote_host = details.host;
  config.remote_port = details.port;
  config.password = secrets.ssh_password;
  config.private_key_path = details.ssh_private_key_path;
  config.private_key_passphrase = secrets.ssh_private_key_passphrase;
  return config;
}

PostgresConnectDetails postgres_details(const ConnectDetailsLoad& d) {
  PostgresConnectDetails out;
  out.database = d.database;
  out.host = d.host;
  out.port = d.port;
  out.user = d.user;
  out.sslmode = d.sslmode;
  out.sslkey = d.sslkey;
  out.sslcert = d.sslcert;
  out.sslrootcert = d.sslrootcert;
  return out;
}

// A blocking connect on the pool, raced against the token. The client of a
// connect that lost the race is dropped wherever the pool's task ends.
template <class Client>
awaitable<Result<Client>> blocking_connect(std::function<Result<Client>()> job, CancellationToken token) {
  return runtime::race_blocking(std::move(job), std::move(token), "The connect task failed: ");
}

template <class Client>
std::shared_ptr<runtime::AsyncMutex<Client>> shared(Client client) {
  return std::make_shared<runtime::AsyncMutex<Client>>(std::move(client));
}

}  // namespace

awaitable<Result<SshTunnelHandle>> ConnectionManager::tunnel_for(std::string conn_id,
                                                                 ssh_tunnel::SshTunnelConfig config,
                                                                 CancellationToken token) {
  if (SshTunnelHandle registered = ssh_tunnel(conn_id)) {
    const std::string port = std::to_string(registered->local_port());
    if (!registered->is_listening()) {
      log::debug(kTarget, "SSH tunnel on local port " + port + " no longer listens, replacing it");
    } else if (registered->config() != config) {
      log::debug(kTarget, "SSH settings changed since the tunnel on local port " + port + " was made, replacing it");
    } else {
      log::debug(kTarget, "Reusing existing SSH tunnel on local port " + port);
      co_return registered;
    }
    // Clients already on the old tunnel keep their own reference to it.
    ssh_tunnels.erase(conn_id);
  }
  auto creating = ssh_tunnel::SshTunnel::create(std::move(config), std::move(token));
  VELTRANE_CO_TRY(tunnel, co_await std::move(creating));
  log::debug(kTarget, "SSH tunnel created successfully on local port " + std::to_string(tunnel->local_port()));
  ssh_tunnels.insert_or_assign(conn_id, tunnel);
  co_return tunnel;
}

bool ConnectionManager::chdb_still_running(const ConnectionKey& key) const {
  const auto it = open_connections.find(key);
  if (it == open_connections.end()) return false;
  const auto* chdb = std::get_if<DbClient::Chdb>(&it->second.db_client.value);
  // Never through the client's mutex: a query on the pair holds it for its
  // whole round trip, and this runs under the manager's write lock.
  return chdb && chdb->worker && chdb->worker->running();
}

awaitable<Result<void>> ConnectionManager::do_connect(std::string conn_id, std::optional<std::string> client_id,
                                                      std::optional<std::string> jupyter_session_id,
                                                      DbConnectDetailsLoad details, Passwords secrets,
                                                      std::optional<std::string> named_collections_xml,
                                                      CancellationToken token) {
  log::debug(kTarget, "Establishing connection...");
  SshTunnelHandle tunnel;
  const ConnectDetailsLoad* server = nullptr;
  if (const auto* pg = std::get_if<kPostgresql>(&details.value)) server = pg;
  if (const auto* my = std::get_if<kMysql>(&details.value)) server = my;
  if (server) {
    log::debug(kTarget, "SSH tunnel enabled value from details: " + debug_flag(server->ssh_tunnel_enabled));
    if (server->ssh_tunnel_enabled.value_or(false)) {
      auto config = tunnel_config(*server, secrets);
      SshTunnelHandle registered = ssh_tunnel(conn_id);
      if (!config && registered && registered->is_listening()) {
        // Without SSH settings there is nothing to compare: the registered
        // tunnel serves as it is.
        log::debug(kTarget, "Reusing existing SSH tunnel on local port " + std::to_string(registered->local_port()));
        tunnel = std::move(registered);
      } else {
        if (!config || !registered) {
          log::debug(kTarget, "SSH tunnel is enabled, creating new tunnel...");
          log::debug(kTarget, "SSH config: host=" + server->ssh_host.value_or("NONE") +
                                  ", port=" + std::to_string(server->ssh_port.value_or(kDefaultSshPort)) +
                                  ", user=" + server->ssh_user.value_or("NONE") + ", remote_host=" + server->host +
                                  ", remote_port=" + std::to_string(server->port));
        }
        if (!server->ssh_host) co_return Error::generic("SSH host is required when tunnel is enabled");
        if (!server->ssh_user) co_return Error::generic("SSH user is required when tunnel is enabled");
        auto getting = tunnel_for(conn_id, std::move(*config), token);
        VELTRANE_CO_TRY(found, co_await std::move(getting));
        tunnel = std::move(found);
      }
    }
  }

  std::optional<DbClient> client;
  switch (details.value.index()) {
    case kPostgresql: {
      const auto& server = std::get<kPostgresql>(details.value);
      std::optional<uint16_t> tunnel_port;
      if (tunnel) {
        tunnel_port = tunnel->local_port();
        log::debug(kTarget, "Using SSH tunnel, connecting PostgreSQL to localhost:" + std::to_string(*tunnel_port));
      } else {
        log::debug(kTarget, "No SSH tunnel, connecting PostgreSQL to " + server.host + ":" +
                                std::to_string(server.port));
      }
      std::function<Result<PostgresClient>()> job = [pg = postgres_details(server), password = secrets.password,
                                                     sslpassword = secrets.sslpassword, tunnel_port] {
        return PostgresClient::connect(pg, password, sslpassword, tunnel_port);
      };
      auto connecting = blocking_connect<PostgresClient>(std::move(job), token);
      VELTRANE_CO_TRY(opened, co_await std::move(connecting));
      client.emplace(DbClient::Postgresql{shared(std::move(opened))});
      break;
    }
    case kMysql: {
      const bool use_tunnel = static_cast<bool>(tunnel);
      const uint16_t local_port = tunnel ? tunnel->local_port() : 0;
      std::function<Result<MySqlConnectionHolder>()> job = [my = std::get<kMysql>(details.value),
                                                            password = secrets.password, use_tunnel, local_port] {
        return MySqlConnectionHolder::open(my, password, use_tunnel, local_port);
      };
      auto connecting = blocking_connect<MySqlConnectionHolder>(std::move(job), token);
      VELTRANE_CO_TRY(opened, co_await std::move(connecting));
      client.emplace(DbClient::Mysql{std::move(opened.main), std::move(opened.backup)});
      break;
    }
    case kSqlite: {
      std::function<Result<SqliteClient>()> job = [path = std::get<kSqlite>(details.value).path,
                                                   password = secrets.password] {
        return SqliteClient::connect(path, password);
      };
      auto connecting = blocking_connect<SqliteClient>(std::move(job), token);
      VELTRANE_CO_TRY(opened, co_await std::move(connecting));
      client.emplace(DbClient::Sqlite{shared(std::move(opened))});
      break;
    }
    case kDuckdb: {
      auto connecting = DuckDbClient::connect(conn_id, client_id, std::get<kDuckdb>(details.value).path,
                                              jupyter_session_id, token);
      VELTRANE_CO_TRY(opened, co_await std::move(connecting));
      client.emplace(DbClient::Duckdb{shared(std::move(opened))});
      break;
    }
    case kChdb: {
      if (chdb_still_running(ConnectionKey{conn_id, client_id})) co_return ok();
      auto connecting = ChdbClient::connect(std::get<kChdb>(details.value).path, named_collections_xml, token);
      VELTRANE_CO_TRY(opened, co_await std::move(connecting));
      client.emplace(DbClient::Chdb::of(std::move(opened)));
      break;
    }
    default:
      co_return Error::code_logic("unknown connection kind");
  }

  // A connect that finished after its operation was cancelled is not
  // registered: the caller has already been told it was cancelled, or is
  // about to be.
  if (token.is_cancelled()) co_return Error::operation_cancelled_by_user();
  log::debug(kTarget, "Connection established successfully.");
  insert(ConnectionKey{std::move(conn_id), std::move(client_id)},
         Connection{std::move(*client), std::move(secrets), std::move(tunnel)});
  co_return ok();
}

}  // namespace veltrane::database
