// The six notebook kernel commands: each hands its arguments to its work in
// jupyter_client_manager/.
#include "commands/services.hpp"

#include "jupyter_client_manager/jupyter_client_manager.hpp"
#include "jupyter_client_manager/notebook_commands.hpp"

namespace veltrane::commands {

namespace jcm = jupyter_client_manager;

Work<void> JupyterService::jupyter_start_kernel(AppHandle& app, std::string session_id,
                                                std::string python_interpreter_path) {
  auto starting = jcm::start_kernel(app, std::move(session_id), std::move(python_interpreter_path));
  co_return co_await std::move(starting);
}

Work<nlohmann::ordered_json> JupyterService::jupyter_execute_code(AppHandle& app, std::string session_id, std::string code,
                                                          std::string msg_id,
                                                          std::optional<uint64_t> response_timeout_ms) {
  auto running = jcm::execute_code(app, std::move(session_id), std::move(code), std::move(msg_id),
                                   response_timeout_ms);
  co_return co_await std::move(running);
}

Work<nlohmann::ordered_json> JupyterService::jupyter_cancel_code_execution(std::string session_id, std::string msg_id) {
  auto interrupting = jcm::cancel_code_execution(std::move(session_id), std::move(msg_id));
  co_return co_await std::move(interrupting);
}

Work<nlohmann::ordered_json> JupyterService::jupyter_kernel_info(std::string session_id, std::string msg_id) {
  auto asking = jcm::kernel_info(std::move(session_id), std::move(msg_id));
  co_return co_await std::move(asking);
}

Work<void> JupyterService::jupyter_stop_kernel(AppHandle&, std::string session_id, std::string msg_id) {
  auto stopping = jcm::stop_kernel(std::move(session_id), std::move(msg_id));
  co_await std::move(stopping);
  co_return Result<void>();
}

Work<nlohmann::ordered_json> JupyterService::jupyter_completion(std::string session_id, std::string msg_id, std::string code,
                                                        uint64_t cursor_pos) {
  auto completing = jcm::completion(std::move(session_id), std::move(msg_id), std::move(code), cursor_pos);
  co_return co_await std::move(completing);
}

}  // namespace veltrane::commands
