// Bodies of the connection commands and of set_named_collections. The four
// commands with an operation id register a fresh token under "db:" +
// operation id before they wait for the manager's write lock, hand it down
// to the connect, and unregister it before they let the lock go. Secrets
// come from and go to the one secrets store, always on the blocking pool;
// writing and deleting them never fails a command.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime/runtime.hpp"
#include "database/connection_details.hpp"
#include "database/connection_manager.hpp"
#include "database/connection_secrets.hpp"
#include "db/db_state.hpp"
#include "secrets/secrets_store.hpp"

namespace veltrane::db {

using SecretsHandle = std::shared_ptr<secrets::SecretsStore>;
using OptText = std::optional<std::string>;

// A saved connection, secrets read from the store as its flags say.
runtime::awaitable<Result<void>> connect(DbState state, SecretsHandle store, std::string conn_id,
                                         database::DbConnectDetailsLoad details, OptText named_collections_xml,
                                         std::string operation_id, OptText client_id);
// A saved connection with the secrets the user typed; the store is not used.
runtime::awaitable<Result<void>> connect_with_password(DbState state, std::string conn_id,
                                                       database::DbConnectDetailsLoad details,
                                                       database::Passwords secrets, std::string operation_id,
                                                       OptText client_id);
runtime::awaitable<Result<void>> connect_in_memory(DbState state, database::ConnectionType db_type,
                                                   std::string conn_id, OptText jupyter_session_id,
                                                   std::string operation_id);
// Tests the details by connecting (the client stays open), then saves the
// secrets. The id is `conn_id` or a new UUID. A cancel at any step answers
// OperationCancelledByUser and leaves neither the client nor the secrets of
// the attempt (the store holds what it held before).
runtime::awaitable<Result<database::DbConnectDetailsWithId>> create_or_update_connection(
    DbState state, SecretsHandle store, database::DbConnectDetailsCreate details, OptText conn_id,
    std::string operation_id);
// Replaces the stored secrets (none given: deletes them). Open clients stay.
runtime::awaitable<Result<void>> update_saved_connection(DbState state, SecretsHandle store, std::string conn_id,
                                                         database::DbConnectDetailsCreate details);
// Closes every client of the connection and its tunnel, deletes its secrets.
runtime::awaitable<Result<void>> delete_saved_connection(DbState state, SecretsHandle store, std::string conn_id);
runtime::awaitable<Result<database::ConnectionPasswords>> get_connection_passwords(DbState state,
                                                                                  std::string conn_id);
runtime::awaitable<Result<void>> disconnect(DbState state, std::string conn_id, OptText client_id);
runtime::awaitable<Result<void>> disconnect_all(DbState state);

// Gives the open chDB client its named-collections document (never logged).
runtime::awaitable<Result<void>> set_named_collections(DbState state, std::string conn_id, OptText client_id,
                                                       std::string named_collections_xml);

// The login name of the user running the app, "unknown" when it cannot be read.
std::string os_login_name();

}  // namespace veltrane::db
