#include "db/connection_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "core/json/uuid.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "db/query_commands.hpp"

// Calls awaited here are made into named awaitables first: g++ 12 destroys
// converted temporaries of a co_await operand twice.

namespace veltrane::db {

namespace {

using database::ConnectionManager;
using database::Passwords;
using database::DbConnectDetailsCreate;
using database::DbConnectDetailsLoad;
using runtime::awaitable;
using runtime::CancellationToken;

constexpr const char* kReservedConnId = "This conn_id is a reserved name";
constexpr const char* kInMemoryOnlyDuckdb = "not yet implemented: connect_in_memory only implemented for duckdb";
constexpr const char* kDefaultMysqlUser = "root";

template <class T>
using ManagerWork = std::function<awaitable<Result<T>>(ConnectionManager&, CancellationToken)>;

// The frame of the commands with an operation id: the token is registered
// before the write lock is awaited (so a cancel can reach a waiting
// command) and removed before the lock is let go.
template <class T>
awaitable<Result<T>> with_registered_token(DbState state, std::string operation_id, ManagerWork<T> work) {
  const std::string key = db_operation_key(operation_id);
  CancellationToken token;
  {
    auto tokens = co_await state.cancellation_tokens->lock();
    // A token already there is dropped unfired.
    tokens->insert_or_assign(key, token);
  }
  auto manager = co_await state.connection_manager->write();
  auto working = work(*manager, token);
  Result<T> outcome = co_await std::move(working);
  {
    auto tokens = co_await state.cancellation_tokens->lock();
    tokens->erase(key);
  }
  manager.unlock();
  co_return outcome;
}

bool is_reserved(const std::string& conn_id) {
  return conn_id == database::kAppDbConnId || conn_id == database::kEmbeddedDuckdbConnId;
}

// The four secrets of create details (file kinds carry only the password).
Passwords create_secrets(const DbConnectDetailsCreate& details) {
  return std::visit(
      [](const auto& d) {
        Passwords s;
        s.password = d.password;
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, database::ConnectDetailsCreate>) {
          s.sslpassword = d.sslpassword;
          s.ssh_password = d.ssh_password;
          s.ssh_private_key_passphrase = d.ssh_private_key_passphrase;
        }
        return s;
      },
      details.value);
}

// The load form of create details, the server kinds' user filled in.
DbConnectDetailsLoad load_details(const DbConnectDetailsCreate& details) {
  using V = decltype(DbConnectDetailsLoad::value);
  using database::ConnectDetailsLoad;
  using database::ConnectDetailsLoadFile;
  switch (details.value.index()) {
    case database::kPostgresql: {
      const auto& d = std::get<database::kPostgresql>(details.value);
      return {V(std::in_place_index<database::kPostgresql>, ConnectDetailsLoad::from(d, d.user.value_or(os_login_name())))};
    }
    case database::kMysql: {
      const auto& d = std::get<database::kMysql>(details.value);
      return {V(std::in_place_index<database::kMysql>, ConnectDetailsLoad::from(d, d.user.value_or(kDefaultMysqlUser)))};
    }
    case database::kSqlite: {
      const auto& d = std::get<database::kSqlite>(details.value);
      return {V(std::in_place_index<database::kSqlite>, ConnectDetailsLoadFile{d.name, d.path, d.password.has_value()})};
    }
    case database::kDuckdb: {
      const auto& d = std::get<database::kDuckdb>(details.value);
      return {V(std::in_place_index<database::kDuckdb>, ConnectDetailsLoadFile{d.name, d.path, d.password.has_value()})};
    }
    default: {
      const auto& d = std::get<database::kChdb>(details.value);
      return {V(std::in_place_index<database::kChdb>, ConnectDetailsLoadFile{d.name, d.path, d.password.has_value()})};
    }
  }
}

awaitable<Result<void>> connect_work(ConnectionManager& manager, SecretsHandle store, std::string conn_id,
                                     DbConnectDetailsLoad details, OptText named_collections_xml, OptText client_id,
                                     CancellationToken token) {
  if (conn_id == database::kEmbeddedDuckdbConnId) co_return Error::generic(kReservedConnId);
  // The store may wait for the user to unlock it: raced like the connect.
  std::function<Result<Passwords>()> read = [store, conn_id, details] {
    return database::resolve_connect_secrets(*store, conn_id, details);
  };
  auto reading = runtime::race_result(runtime::blocking(std::move(read)), token);
  VELTRANE_CO_TRY(secrets, co_await std::move(reading));
  auto connecting = manager.do_connect(std::move(conn_id), std::move(client_id), std::nullopt, std::move(details),
                                       std::move(secrets), std::move(named_collections_xml), std::move(token));
  co_return co_await std::move(connecting);
}

awaitable<Result<void>> connect_in_memory_work(ConnectionManager& manager, database::ConnectionType db_type,
                                               std::string conn_id, OptText jupyter_session_id,
                                               CancellationToken token) {
  if (db_type != database::ConnectionType::Duckdb) co_return Error::generic(kInMemoryOnlyDuckdb);
  auto connecting = database::DuckDbClient::connect_in_memory(conn_id, std::nullopt, std::move(jupyter_session_id),
                                                              token);
  VELTRANE_CO_TRY(client, co_await std::move(connecting));
  if (token.is_cancelled()) co_return Error::operation_cancelled_by_user();
  auto handle = std::make_shared<runtime::AsyncMutex<database::DuckDbClient>>(std::move(client));
  manager.insert(database::ConnectionKey{std::move(conn_id), std::nullopt},
                 database::Connection{database::DbClient(database::DbClient::Duckdb{std::move(handle)}), {},
                                          nullptr});
  co_return ok();
}

// Who won the race of a create's secrets write against its token.
enum : int { kSaveRunning, kSaveCommitted, kSaveAbandoned };

// The write of the secrets. A write that has begun cannot be stopped: when
// the command was abandoned meanwhile, the job puts back what the store
// held before once its own write is done. (A plain function: g++ 12
// mishandles lambda captures inside coroutine bodies.)
std::function<Result<void>()> save_job(SecretsHandle store, std::string id, Passwords secrets,
                                       std::shared_ptr<std::atomic<int>> state) {
  return [store, id, secrets, state] {
    // Unknown (the store could not be read): then nothing can be put back.
    std::optional<std::optional<std::string>> before;
    auto entry = database::keyring_entry(id);
    if (entry) {
      if (auto read = store->get(*entry)) before = std::move(*read);
    }
    // A secret the store refuses is asked for on the next connect.
    (void)database::save_passwords(*store, id, secrets.password, secrets.sslpassword, secrets.ssh_password,
                                   secrets.ssh_private_key_passphrase);
    int expected = kSaveRunning;
    if (state->compare_exchange_strong(expected, kSaveCommitted) || !entry || !before) return ok();
    if (*before) {
      (void)store->set(*entry, **before);
    } else {
      (void)store->remove(*entry);
    }
    return ok();
  };
}

// The secrets write raced against the token, so that a cancelled command
// leaves the store as it found it. The one exchange on the shared state
// decides which side won when both finish at once.
awaitable<Result<void>> save_unless_cancelled(SecretsHandle store, std::string id, Passwords secrets,
                                              CancellationToken token) {
  auto state = std::make_shared<std::atomic<int>>(kSaveRunning);
  auto saving = runtime::race_result(runtime::blocking(save_job(std::move(store), std::move(id), std::move(secrets), state)),
                                     token);
  auto saved = co_await std::move(saving);
  if (saved) co_return ok();
  int expected = kSaveRunning;
  if (state->compare_exchange_strong(expected, kSaveAbandoned)) co_return saved.error();
  co_return ok();  // the write was done before the cancel took: it stands
}

// Raced against the token as a whole: a cancel at any step answers
// OperationCancelledByUser and leaves neither a client opened by this
// attempt nor its secrets behind (the connect hands the token down; the
// steps after it are raced here).
awaitable<Result<database::DbConnectDetailsWithId>> create_work(ConnectionManager& manager, SecretsHandle store,
                                                                DbConnectDetailsCreate details, OptText conn_id,
                                                                CancellationToken token) {
  const std::string id = conn_id ? *conn_id : Uuid::new_v4().to_string();
  DbConnectDetailsLoad load = load_details(details);
  const Passwords secrets = create_secrets(details);
  auto connecting = manager.do_connect(id, std::nullopt, std::nullopt, load, secrets, std::nullopt, token);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error();
  auto saving = save_unless_cancelled(store, id, secrets, token);
  auto saved = co_await std::move(saving);
  if (!saved) {
    manager.disconnect(id, std::nullopt);
    co_return saved.error();
  }
  co_return database::DbConnectDetailsWithId{id, std::move(load)};
}

bool carries_secret(const Passwords& s) {
  return s.password || s.sslpassword || s.ssh_password || s.ssh_private_key_passphrase;
}

}  // namespace

std::string os_login_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name) {
    return found->pw_name;
  }
  return "unknown";
}

// The four commands below are plain functions handing their work to the
// frame (g++ 12 mishandles lambda init-captures inside coroutine bodies).

awaitable<Result<void>> connect(DbState state, SecretsHandle store, std::string conn_id, DbConnectDetailsLoad details,
                                OptText named_collections_xml, std::string operation_id, OptText client_id) {
  ManagerWork<void> work = [store = std::move(store), conn_id = std::move(conn_id), details = std::move(details),
                            xml = std::move(named_collections_xml),
                            client_id = std::move(client_id)](ConnectionManager& manager, CancellationToken token) {
    return connect_work(manager, store, conn_id, details, xml, client_id, std::move(token));
  };
  return with_registered_token(std::move(state), std::move(operation_id), std::move(work));
}

awaitable<Result<void>> connect_with_password(DbState state, std::string conn_id, DbConnectDetailsLoad details,
                                              Passwords secrets, std::string operation_id,
                                              OptText client_id) {
  ManagerWork<void> work = [conn_id = std::move(conn_id), details = std::move(details), secrets = std::move(secrets),
                            client_id = std::move(client_id)](ConnectionManager& manager, CancellationToken token) {
    return manager.do_connect(conn_id, client_id, std::nullopt, details, secrets, std::nullopt, std::move(token));
  };
  return with_registered_token(std::move(state), std::move(operation_id), std::move(work));
}

awaitable<Result<void>> connect_in_memory(DbState state, database::ConnectionType db_type, std::string conn_id,
                                          OptText jupyter_session_id, std::string operation_id) {
  ManagerWork<void> work = [db_type, conn_id = std::move(conn_id), session = std::move(jupyter_session_id)](
                               ConnectionManager& manager, CancellationToken token) {
    return connect_in_memory_work(manager, db_type, conn_id, session, std::move(token));
  };
  return with_registered_token(std::move(state), std::move(operation_id), std::move(work));
}

awaitable<Result<database::DbConnectDetailsWithId>> create_or_update_connection(DbState state, SecretsHandle store,
                                                                              DbConnectDetailsCreate details,
                                                                              OptText conn_id,
                                                                              std::string operation_id) {
  ManagerWork<database::DbConnectDetailsWithId> work =
      [store = std::move(store), details = std::move(details), conn_id = std::move(conn_id)](
          ConnectionManager& manager, CancellationToken token) {
        return create_work(manager, store, details, conn_id, std::move(token));
      };
  return with_registered_token(std::move(state), std::move(operation_id), std::move(work));
}

awaitable<Result<void>> update_saved_connection(DbState state, SecretsHandle store, std::string conn_id,
                                                DbConnectDetailsCreate details) {
  const Passwords secrets = create_secrets(details);
  auto manager = co_await state.connection_manager->write();
  std::function<void()> job = [store, conn_id, secrets] {
    if (carries_secret(secrets)) {
      (void)database::save_passwords(*store, conn_id, secrets.password, secrets.sslpassword, secrets.ssh_password,
                                     secrets.ssh_private_key_passphrase);
    } else {
      database::delete_passwords(*store, conn_id);
    }
  };
  auto writing = runtime::blocking(std::move(job));
  co_await std::move(writing);
  manager.unlock();
  co_return ok();
}

awaitable<Result<void>> delete_saved_connection(DbState state, SecretsHandle store, std::string conn_id) {
  auto manager = co_await state.connection_manager->write();
  // The internal connections are no saved connection: they stay open.
  if (!is_reserved(conn_id)) manager->disconnect_connection(conn_id);
  std::function<void()> job = [store, conn_id] { database::delete_passwords(*store, conn_id); };
  auto deleting = runtime::blocking(std::move(job));
  co_await std::move(deleting);
  manager.unlock();
  co_return ok();
}

awaitable<Result<database::ConnectionPasswords>> get_connection_passwords(DbState state, std::string conn_id) {
  if (conn_id == database::kEmbeddedDuckdbConnId) {
    auto manager = co_await state.connection_manager->write();
    auto ensuring = manager->ensure_embedded_duckdb(conn_id);
    auto ensured = co_await std::move(ensuring);
    manager.unlock();
    if (!ensured) co_return ensured.error();
  }
  auto manager = co_await state.connection_manager->read();
  VELTRANE_CO_TRY(secrets, manager->get_connection_passwords(conn_id));
  co_return database::passwords_reply(secrets);
}

awaitable<Result<void>> disconnect(DbState state, std::string conn_id, OptText client_id) {
  auto manager = co_await state.connection_manager->write();
  manager->disconnect(conn_id, client_id);
  co_return ok();
}

awaitable<Result<void>> disconnect_all(DbState state) {
  auto manager = co_await state.connection_manager->write();
  manager->disconnect_all();
  co_return ok();
}

awaitable<Result<void>> set_named_collections(DbState state, std::string conn_id, OptText client_id,
                                              std::string named_collections_xml) {
  auto manager = co_await state.connection_manager->read();
  auto connection = manager->get_connection(conn_id, client_id);
  manager.unlock();
  if (!connection) co_return connection.error();
  const auto* chdb = std::get_if<database::DbClient::Chdb>(&connection->db_client.value);
  if (!chdb) co_return Error::generic(database::kSetNamedCollectionsNotChdb);
  auto setting = database::set_named_collections(chdb->client, std::move(named_collections_xml));
  co_return co_await std::move(setting);
}

}  // namespace veltrane::db
