// The connection commands' service: hands each command to its body in db/,
// with the secrets store the saved connections' secrets live in.
#pragma once

#include <memory>

#include "commands/services.hpp"

namespace veltrane::commands {

// Implements the ConnectionService interface the dispatcher calls, one method per connection
// command. Connection state is not kept here: it arrives as a DbState with each call, and the only
// member is the secrets store given at construction. Methods that return data hand it over as
// nlohmann::json, whose members are sorted, and the dispatcher restores the declared order.
class DbConnectionService : public ConnectionService {
 public:
  explicit DbConnectionService(std::shared_ptr<secrets::SecretsStore> store) : store_(std::move(store)) {}

  Work<void> connect(AppHandle& app, DbState state, std::string conn_id, DbConnectDetailsLoad details,
                     Opt named_collections_xml, std::string operation_id, Opt client_id) override;
  Work<void> connect_with_password(AppHandle& app, DbState state, std::string conn_id, DbConnectDetailsLoad details,
                                   Opt password, Opt sslpassword, Opt ssh_password, Opt ssh_private_key_passphrase,
                                   std::string operation_id, Opt client_id) override;
  Work<void> connect_in_memory(AppHandle& app, DbState state, ConnectionType db_type, std::string conn_id,
                               Opt jupyter_session_id, std::string operation_id) override;
  // The JSON must read back as a DbConnectDetailsWithId; a value of another shape goes to the page
  // as it is, members sorted.
  Work<nlohmann::json> create_or_update_connection(AppHandle& app, DbState state, DbConnectDetailsCreate details,
                                                   Opt conn_id, std::string operation_id) override;
  Work<void> update_saved_connection(AppHandle& app, DbState state, std::string conn_id,
                                     DbConnectDetailsCreate details) override;
  Work<void> delete_saved_connection(AppHandle& app, DbState state, std::string conn_id) override;
  Work<nlohmann::json> list_saved_connections_legacy(AppHandle& app, DbState state) override;
  Work<nlohmann::json> get_connection_passwords(AppHandle& app, DbState state, std::string conn_id) override;
  Work<void> disconnect(AppHandle& app, DbState state, std::string conn_id, Opt client_id) override;
  Work<void> disconnect_all(AppHandle& app, DbState state) override;

 private:
  // Shared ownership. Connect, create, update and delete pass it on; the other commands run
  // without it.
  std::shared_ptr<secrets::SecretsStore> store_;
};

}  // namespace veltrane::commands
