// The four named commands that reach Python: three run the user's own
// interpreter as a short-lived child, python_lib_command forwards one
// front-end request to the Python worker (or into a notebook kernel).
// Arguments arrive already decoded, in the commands' parameter order; every
// failure is a veltrane::Error value, never an exception.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::python_manager {

// Result of run_python_m_sync. JSON form: {"stdout": [...], "stderr": [...], "exit_code": n}.
struct CommandOutput {
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  int32_t exit_code = 0;
};
constexpr auto json_record(CommandOutput*) {
  using namespace veltrane::json;
  return record<CommandOutput>("CommandOutput", field("stdout", &CommandOutput::stdout_lines),
                               field("stderr", &CommandOutput::stderr_lines),
                               field("exit_code", &CommandOutput::exit_code));
}
nlohmann::json to_json(const CommandOutput& output);

// Emits one native event; false when the event could not be sent.
using EventSink = std::function<bool(const std::string& event, nlohmann::json payload)>;

// run_python_script(pythonInterpreterPath, command): the interpreter's stdout lines.
boost::asio::awaitable<Result<std::vector<std::string>>> run_python_script(
    shell::AppHandle& app, std::string python_interpreter_path, std::string command);

// run_python_m(pythonInterpreterPath, commandArgs, operationId): the exit code;
// streams "run_python_m_stdout:" / "run_python_m_stderr:" + operationId events.
boost::asio::awaitable<Result<int32_t>> run_python_m(shell::AppHandle& app, std::string python_interpreter_path,
                                                     std::vector<std::string> command_args,
                                                     std::string operation_id);
// The same work with the event sink given directly (what run_python_m uses).
boost::asio::awaitable<Result<int32_t>> run_python_m_to(EventSink emit, std::string python_interpreter_path,
                                                        std::vector<std::string> command_args,
                                                        std::string operation_id);

// run_python_m_sync(pythonInterpreterPath, commandArgs): all output and the exit code.
boost::asio::awaitable<Result<CommandOutput>> run_python_m_sync(shell::AppHandle& app,
                                                                std::string python_interpreter_path,
                                                                std::vector<std::string> command_args);

// python_lib_command(maybeJupyterSessionId, requestData, jupyterPassGlobals): the
// reply's "Ok" value unchanged.
boost::asio::awaitable<Result<nlohmann::json>> python_lib_command(
    shell::AppHandle& app, std::optional<std::string> maybe_jupyter_session_id, nlohmann::json request_data,
    std::optional<bool> jupyter_pass_globals);

}  // namespace veltrane::python_manager
