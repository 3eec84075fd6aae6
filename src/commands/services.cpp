// The base works of the utility and Python commands (the worker's), and the
// app's set of services.
#include "commands/services.hpp"

#include "commands/connection_service.hpp"
#include "commands/driver_service.hpp"
#include "commands/etl_service.hpp"
#include "commands/query_service.hpp"

#include "core/runtime/blocking_pool.hpp"
#include "machine_uid.hpp"
#include "util/file_picker.hpp"
#include "util/keyring.hpp"
#include "util/local_files.hpp"

namespace veltrane::commands {

Work<std::vector<std::string>> PythonService::run_python_script(AppHandle& app, std::string path, std::string command) {
  return python_manager::run_python_script(app, std::move(path), std::move(command));
}
Work<int32_t> PythonService::run_python_m(AppHandle& app, std::string path, std::vector<std::string> args,
                                          std::string operation_id) {
  return python_manager::run_python_m(app, std::move(path), std::move(args), std::move(operation_id));
}
Work<python_manager::CommandOutput> PythonService::run_python_m_sync(AppHandle& app, std::string path,
                                                                     std::vector<std::string> args) {
  return python_manager::run_python_m_sync(app, std::move(path), std::move(args));
}
Work<nlohmann::json> PythonService::python_lib_command(AppHandle& app, Opt session, nlohmann::json request,
                                                       std::optional<bool> pass_globals) {
  return python_manager::python_lib_command(app, std::move(session), std::move(request), pass_globals);
}

// Secret Service and file-system calls block: they run on the blocking pool.
// (Plain functions returning the pool's awaitable: g++ 12 mishandles lambda
// init-captures inside coroutine bodies.)
Work<void> UtilService::set_keyring_password(std::string id, std::string password) {
  return runtime::blocking(
      [store = store_, id = std::move(id), pw = std::move(password)] { return util::set_keyring_password(*store, id, pw); });
}
Work<std::string> UtilService::load_keyring_password(std::string id) {
  return runtime::blocking([store = store_, id = std::move(id)] { return util::load_keyring_password(*store, id); });
}
Work<void> UtilService::delete_keyring_password(std::string id) {
  return runtime::blocking([store = store_, id = std::move(id)] { return util::delete_keyring_password(*store, id); });
}
Work<std::string> UtilService::get_machine_uid() {
  return runtime::blocking([] { return veltrane::get_machine_uid(); });
}
Work<void> UtilService::remove_file(std::string path) {
  return runtime::blocking([path = std::move(path)] { return util::remove_file(path); });
}
Work<void> UtilService::write_local_file(AppHandle&, std::string path, std::string contents, bool append) {
  return runtime::blocking([path = std::move(path), contents = std::move(contents), append] {
    return util::write_local_file(path, contents, append);
  });
}
Work<std::optional<std::string>> UtilService::pick_file(AppHandle& app) { return util::pick_file(app); }

Services default_services() {
  // One secrets store for the connections' secrets and the keyring commands.
  auto store = secrets::secret_service_store();
  return Services{
      std::make_shared<DbConnectionService>(store), std::make_shared<DbDriverService>(),
      std::make_shared<DbQueryService>(),           std::make_shared<JupyterService>(),
      std::make_shared<DockerEtlService>(),         std::make_shared<PythonService>(),
      std::make_shared<UtilService>(store),
  };
}

}  // namespace veltrane::commands
