/*
 * Carries the connection commands from the dispatcher into db/, where the connecting, saving and
 * closing is done. Commands without a result value return the Work of the db/ function directly,
 * so its errors reach the dispatcher unchanged. Those that answer with data are coroutines: they
 * wait for a typed record and turn it into JSON. The AppHandle is not used here; what the commands
 * share is the DbState passed in and the secrets store held by the service.
 */
#include "commands/connection_service.hpp"

#include "database/legacy_connections.hpp"
#include "db/connection_commands.hpp"
#include "db/settings_store.hpp"

namespace veltrane::commands {

// The secrets store goes along because this road gets no passwords from the caller, unlike
// connect_with_password, which is given them and passes no store.
Work<void> DbConnectionService::connect(AppHandle&, DbState state, std::string conn_id, DbConnectDetailsLoad details,
                                        Opt named_collections_xml, std::string operation_id, Opt client_id) {
  return db::connect(std::move(state), store_, std::move(conn_id), std::move(details),
                     std::move(named_collections_xml), std::move(operation_id), std::move(client_id));
}

Work<void> DbConnectionService::connect_with_password(AppHandle&, DbState state, std::string conn_id,
                                                      DbConnectDetailsLoad details, Opt password, Opt sslpassword,
                                                      Opt ssh_password, Opt ssh_private_key_passphrase,
                                                      std::string operation_id, Opt client_id) {
  // The order counts: password, sslpassword, SSH password, key passphrase. All four have the same
  // type, so a swapped pair would still compile.
  database::Passwords secrets{std::move(password), std::move(sslpassword), std::move(ssh_password),
                                      std::move(ssh_private_key_passphrase)};
  return db::connect_with_password(std::move(state), std::move(conn_id), std::move(details), std::move(secrets),
                                   std::move(operation_id), std::move(client_id));
}

Work<void> DbConnectionService::connect_in_memory(AppHandle&, DbState state, ConnectionType db_type,
                                                  std::string conn_id, Opt jupyter_session_id,
                                                  std::string operation_id) {
  return db::connect_in_memory(std::move(state), db_type, std::move(conn_id), std::move(jupyter_session_id),
                               std::move(operation_id));
}

Work<nlohmann::json> DbConnectionService::create_or_update_connection(AppHandle&, DbState state,
                                                                      DbConnectDetailsCreate details, Opt conn_id,
                                                                      std::string operation_id) {
  // Held in a named local before the co_await, the same form the dispatcher uses because a
  // temporary inside a co_await crashed under gcc.
  auto creating = db::create_or_update_connection(std::move(state), store_, std::move(details), std::move(conn_id),
                                                  std::move(operation_id));
  VELTRANE_CO_TRY(created, co_await std::move(creating));
  co_return json::to_value(created);
}

Work<void> DbConnectionService::update_saved_connection(AppHandle&, DbState state, std::string conn_id,
                                                        DbConnectDetailsCreate details) {
  return db::update_saved_connection(std::move(state), store_, std::move(conn_id), std::move(details));
}

Work<void> DbConnectionService::delete_saved_connection(AppHandle&, DbState state, std::string conn_id) {
  return db::delete_saved_connection(std::move(state), store_, std::move(conn_id));
}

Work<nlohmann::json> DbConnectionService::list_saved_connections_legacy(AppHandle&, DbState state) {
  // Readers share the manager with running queries; connects wait for this.
  auto manager = co_await state.connection_manager->read();
  // `manager` stays in scope until the co_return, so the lookups below run while the read access
  // is held.
  const auto store = manager->settings_store();
  auto read = [&store](const std::string& key) -> std::optional<nlohmann::json> {
    // With no settings store a key reads as having no value; the listing is still made.
    if (!store) return std::nullopt;
    return store->get(key);
  };
  // The lambda refers to the local `store`, so it may only be used during this call and must not
  // be kept.
  VELTRANE_CO_TRY(list, database::list_saved_connections_legacy(read));
  co_return json::to_value(list);
}

Work<nlohmann::json> DbConnectionService::get_connection_passwords(AppHandle&, DbState state, std::string conn_id) {
  auto looking_up = db::get_connection_passwords(std::move(state), std::move(conn_id));
  VELTRANE_CO_TRY(passwords, co_await std::move(looking_up));
  co_return json::to_value(passwords);
}

Work<void> DbConnectionService::disconnect(AppHandle&, DbState state, std::string conn_id, Opt client_id) {
  return db::disconnect(std::move(state), std::move(conn_id), std::move(client_id));
}

Work<void> DbConnectionService::disconnect_all(AppHandle&, DbState state) {
  return db::disconnect_all(std::move(state));
}

}  // namespace veltrane::commands
