// The works behind the named commands, one interface per subsystem. The
// dispatcher decodes a command's arguments and calls its work here;
// default_services installs the app's. The Jupyter, Python and utility works
// and the MySQL escaping are done by their bases; the connection, query and
// import works and the other driver works by the subclasses of their files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_args.hpp"
#include "core/result.hpp"
#include "database/select_batches.hpp"
#include "db/db_state.hpp"
#include "db/directories.hpp"
#include "python_manager/python_commands.hpp"
#include "python_manager/python_worker_messages.hpp"
#include "secrets/secrets_store.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::commands {

template <class T>
using Work = boost::asio::awaitable<Result<T>>;
using shell::AppHandle;
using db::DbState;
using Opt = std::optional<std::string>;

// Connection management: opening, testing, saving and closing connections.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;
  virtual Work<void> connect(AppHandle& app, DbState state, std::string conn_id, DbConnectDetailsLoad details,
                             Opt named_collections_xml, std::string operation_id, Opt client_id) = 0;
  virtual Work<void> connect_with_password(AppHandle& app, DbState state, std::string conn_id,
                                           DbConnectDetailsLoad details, Opt password, Opt sslpassword,
                                           Opt ssh_password, Opt ssh_private_key_passphrase,
                                           std::string operation_id, Opt client_id) = 0;
  virtual Work<void> connect_in_memory(AppHandle& app, DbState state, ConnectionType db_type, std::string conn_id,
                                       Opt jupyter_session_id, std::string operation_id) = 0;
  // DbConnectDetailsWithId.
  virtual Work<nlohmann::json> create_or_update_connection(AppHandle& app, DbState state,
                                                           DbConnectDetailsCreate details, Opt conn_id,
                                                           std::string operation_id) = 0;
  virtual Work<void> update_saved_connection(AppHandle& app, DbState state, std::string conn_id,
                                             DbConnectDetailsCreate details) = 0;
  virtual Work<void> delete_saved_connection(AppHandle& app, DbState state, std::string conn_id) = 0;
  // Array of DbConnectDetailsWithId.
  virtual Work<nlohmann::json> list_saved_connections_legacy(AppHandle& app, DbState state) = 0;
  // Passwords.
  virtual Work<nlohmann::json> get_connection_passwords(AppHandle& app, DbState state, std::string conn_id) = 0;
  virtual Work<void> disconnect(AppHandle& app, DbState state, std::string conn_id, Opt client_id) = 0;
  virtual Work<void> disconnect_all(AppHandle& app, DbState state) = 0;
};

// Database drivers' own commands.
class DriverService {
 public:
  virtual ~DriverService() = default;
  virtual Work<std::string> mysql_escape_string(AppHandle& app, DbState state, std::string conn_id, Opt client_id,
                                                std::string raw_string);
  virtual Work<void> set_named_collections(AppHandle& app, DbState state, std::string conn_id, Opt client_id,
                                           std::string named_collections_xml) = 0;
  virtual Work<std::vector<std::string>> get_duckdb_query_cache_type_casts(
      AppHandle& app, std::vector<python_manager::QueryCacheTypeCastsColumnInput> columns) = 0;
};

// Query execution and result delivery.
class QueryService {
 public:
  virtual ~QueryService() = default;
  virtual Work<void> select(AppHandle& app, DbState state, std::string conn_id, std::string query,
                            database::DbRow bind_values, std::string operation_id, Opt client_id, bool persist,
                            db::QueryResultDir dir, bool no_prepared_statements) = 0;
  // QueryResultInternal.
  virtual Work<nlohmann::json> select_internal(AppHandle& app, DbState state, std::string conn_id, std::string query,
                                               database::DbRow bind_values, std::string operation_id,
                                               Opt client_id) = 0;
  virtual Work<void> execute_batch(AppHandle& app, DbState state, std::string conn_id, std::string query,
                                   std::string operation_id, Opt client_id) = 0;
  // Removes and fires the token "db:<operationId>"; "Already cancelled." when none.
  virtual Work<void> cancel_db_operation(AppHandle& app, DbState state, std::string operation_id) = 0;
  // Deletes the result file of the operation, ignoring failures.
  virtual Work<void> clear_result_cache(AppHandle& app, std::string operation_id, db::QueryResultDir dir) = 0;
  // The same, on the caller's thread, when that is quick; none leaves it to
  // clear_result_cache.
  virtual std::optional<Result<void>> clear_result_cache_at_once(AppHandle&, const std::string&, db::QueryResultDir) {
    return std::nullopt;
  }
};

// Jupyter kernel sessions. Replies are the kernel's Response or null.
class JupyterService {
 public:
  virtual ~JupyterService() = default;
  virtual Work<void> jupyter_start_kernel(AppHandle& app, std::string session_id,
                                          std::string python_interpreter_path);
  virtual Work<nlohmann::ordered_json> jupyter_execute_code(AppHandle& app, std::string session_id, std::string code,
                                                    std::string msg_id, std::optional<uint64_t> response_timeout_ms);
  virtual Work<nlohmann::ordered_json> jupyter_cancel_code_execution(std::string session_id, std::string msg_id);
  virtual Work<nlohmann::ordered_json> jupyter_kernel_info(std::string session_id, std::string msg_id);
  virtual Work<void> jupyter_stop_kernel(AppHandle& app, std::string session_id, std::string msg_id);
  virtual Work<nlohmann::ordered_json> jupyter_completion(std::string session_id, std::string msg_id, std::string code,
                                                  uint64_t cursor_pos);
};

// Data import through Docker.
class EtlService {
 public:
  virtual ~EtlService() = default;
  virtual Work<void> run_etl(AppHandle& app, DbState state, EtlConfig config) = 0;
  virtual Work<std::vector<std::string>> run_etl_check(AppHandle& app, EtlConfigCheckAndDiscover config) = 0;
  virtual Work<std::vector<std::string>> run_etl_discover(AppHandle& app, EtlConfigCheckAndDiscover config) = 0;
  // Removes and fires the token "etl:<runId>"; "Already cancelled." when none.
  virtual Work<void> cancel_etl_run(AppHandle& app, DbState state, std::string etl_run_id) = 0;
  virtual Work<void> check_docker(AppHandle& app) = 0;
  virtual Work<void> docker_kill(AppHandle& app, std::vector<std::string> container_ids) = 0;
};

// The user's Python interpreter and the Python worker.
class PythonService {
 public:
  virtual ~PythonService() = default;
  virtual Work<std::vector<std::string>> run_python_script(AppHandle& app, std::string python_interpreter_path,
                                                           std::string command);
  virtual Work<int32_t> run_python_m(AppHandle& app, std::string python_interpreter_path,
                                     std::vector<std::string> command_args, std::string operation_id);
  virtual Work<python_manager::CommandOutput> run_python_m_sync(AppHandle& app, std::string python_interpreter_path,
                                                                std::vector<std::string> command_args);
  virtual Work<nlohmann::json> python_lib_command(AppHandle& app, Opt maybe_jupyter_session_id,
                                                  nlohmann::json request_data, std::optional<bool> pass_globals);
};

// The core's own utility commands.
class UtilService {
 public:
  explicit UtilService(std::shared_ptr<secrets::SecretsStore> store) : store_(std::move(store)) {}
  virtual ~UtilService() = default;
  virtual Work<void> set_keyring_password(std::string id, std::string password);
  virtual Work<std::string> load_keyring_password(std::string id);
  virtual Work<void> delete_keyring_password(std::string id);
  virtual Work<std::string> get_machine_uid();
  virtual Work<void> remove_file(std::string path);
  virtual Work<void> write_local_file(AppHandle& app, std::string path, std::string contents, bool append);
  virtual Work<std::optional<std::string>> pick_file(AppHandle& app);

 private:
  std::shared_ptr<secrets::SecretsStore> store_;
};

struct Services {
  std::shared_ptr<ConnectionService> connections;
  std::shared_ptr<DriverService> drivers;
  std::shared_ptr<QueryService> queries;
  std::shared_ptr<JupyterService> jupyter;
  std::shared_ptr<EtlService> etl;
  std::shared_ptr<PythonService> python;
  std::shared_ptr<UtilService> util;
};

// The services of the running app.
Services default_services();

}  // namespace veltrane::commands
