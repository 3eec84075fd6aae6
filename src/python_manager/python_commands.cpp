// The user's-interpreter commands and python_lib_command. Children are
// started directly (no shell), inherit the application's environment,
// working directory and standard input, and are always reaped. Both output
// pipes are read to their ends, except by run_python_m, which reads them
// until the module's exit.
#include "python_manager/python_commands.hpp"

#include "core/paths.hpp"
#include "core/plain_id.hpp"
#include "core/process/child.hpp"
#include "core/process/pipe.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/utf8.hpp"
#include "python_manager/python_manager.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::python_manager {

namespace {

// Lossy UTF-8, split at LF (a CR right before it goes too); no empty last line.
std::vector<std::string> collect_lines(const std::string& bytes) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// Runs blocking child I/O on a blocking-pool thread and awaits its result
// through a one-shot channel.
template <class R, class F>
awaitable<R> off_runtime(F work) {
  auto channel = runtime::oneshot<R>();
  auto sender = std::make_shared<runtime::OneshotSender<R>>(std::move(channel.first));
  runtime::OneshotReceiver<R> receiver = std::move(channel.second);
  runtime::run_blocking_detached([sender, work]() mutable { sender->send(work()); });
  auto value = co_await receiver.recv();
  co_return std::move(*value);
}

int32_t exit_code_of(const process::ExitStatus& status) { return status.code().value_or(1); }

Error os_text_error(const Error& e) { return Error::generic(e.display()); }

awaitable<Result<process::Output>> run_to_end(std::string program, std::string option,
                                              std::vector<std::string> args) {
  process::Command command(std::move(program));
  command.arg(std::move(option)).args(args);
  command.set_stdin(process::Stdio::Inherit).set_stdout(process::Stdio::Piped).set_stderr(process::Stdio::Piped);
  auto run = [command] { return command.output(); };
  co_return co_await off_runtime<Result<process::Output>>(std::move(run));
}

}  // namespace

nlohmann::json to_json(const CommandOutput& output) { return json::to_value(output); }

awaitable<Result<std::vector<std::string>>> run_python_script(shell::AppHandle&, std::string python_interpreter_path,
                                                              std::string command) {
  VELTRANE_CO_TRY(program, get_absolute_executable_path(python_interpreter_path));
  std::vector<std::string> args;
  args.push_back(std::move(command));
  auto output = co_await run_to_end(std::move(program), std::string("-c"), std::move(args));
  if (!output) co_return os_text_error(output.error());
  if (!output->stderr_data.empty()) co_return Error::generic(lossy_utf8(output->stderr_data));
  co_return collect_lines(output->stdout_data);
}

awaitable<Result<CommandOutput>> run_python_m_sync(shell::AppHandle&, std::string python_interpreter_path,
                                                   std::vector<std::string> command_args) {
  auto output = co_await run_to_end(std::move(python_interpreter_path), std::string("-m"), std::move(command_args));
  if (!output) co_return os_text_error(output.error());
  co_return CommandOutput{collect_lines(output->stdout_data), collect_lines(output->stderr_data),
                          exit_code_of(output->status)};
}

awaitable<Result<int32_t>> run_python_m(shell::AppHandle& app, std::string python_interpreter_path,
                                        std::vector<std::string> command_args, std::string operation_id) {
  co_return co_await run_python_m_to(
      [&app](const std::string& event, nlohmann::json payload) {
        app.emit(event, std::move(payload));
        return true;
      },
      std::move(python_interpreter_path), std::move(command_args), std::move(operation_id));
}

awaitable<Result<int32_t>> run_python_m_to(EventSink emit, std::string python_interpreter_path,
                                           std::vector<std::string> command_args, std::string operation_id) {
  if (!is_plain_id(operation_id)) co_return Error::generic("Invalid operation id: " + operation_id);
  VELTRANE_CO_TRY(program, get_absolute_executable_path(python_interpreter_path));
  process::Command command(std::move(program));
  command.arg("-m").args(command_args);
  command.set_stdin(process::Stdio::Inherit).set_stdout(process::Stdio::Piped).set_stderr(process::Stdio::Piped);
  auto spawned = command.spawn();
  if (!spawned) co_return os_text_error(spawned.error());
  if (!spawned->stdout_pipe().is_open()) co_return Error::generic("Failed to capture stdout");
  if (!spawned->stderr_pipe().is_open()) co_return Error::generic("Failed to capture stderr");

  auto child = std::make_shared<process::Child>(std::move(*spawned));
  const std::string out_event = "run_python_m_stdout:" + operation_id;
  const std::string err_event = "run_python_m_stderr:" + operation_id;
  // The streams are read until the module exits, then what they hold is
  // taken and reading stops: a background process the module left holding
  // its output does not keep the answer. Until then they are read as lines
  // arrive, so the child never blocks on a full pipe; after a line that is
  // not UTF-8 (or a failed emission) nothing more is emitted.
  auto stream = [child, emit, out_event, err_event]() -> Result<process::ExitStatus> {
    auto exited = child->exit_fd();
    if (!exited) return Error::generic(exited.error().display());
    bool streaming = true;
    auto forward = [&](const std::string& event, std::string line) {
      if (!streaming) return;
      if (!is_valid_utf8(line) || !emit(event, nlohmann::json(std::move(line)))) streaming = false;
    };
    process::read_lines_until(
        &child->stdout_pipe(), &child->stderr_pipe(), exited->get(),
        [&](std::string line) { forward(out_event, std::move(line)); },
        [&](std::string line) { forward(err_event, std::move(line)); });
    // Whoever still writes to them gets a broken pipe, not a full one.
    child->stdout_pipe().close();
    child->stderr_pipe().close();
    return child->wait();
  };
  auto status = co_await off_runtime<Result<process::ExitStatus>>(std::move(stream));
  if (!status) co_return status.error();
  co_return exit_code_of(*status);
}

awaitable<Result<nlohmann::json>> python_lib_command(shell::AppHandle&,
                                                     std::optional<std::string> maybe_jupyter_session_id,
                                                     nlohmann::json request_data,
                                                     std::optional<bool> jupyter_pass_globals) {
  const bool pass_globals = jupyter_pass_globals.value_or(false);
  Result<SubmittedRequest> submitted = Error::generic("");
  {
    auto manager = co_await PYTHON_MANAGER().lock();
    submitted = co_await manager->run_command(std::move(maybe_jupyter_session_id), std::move(request_data),
                                              pass_globals);
  }
  if (!submitted) co_return submitted.error();
  auto reply = co_await submitted->receiver.recv();
  if (!reply) co_return Error::generic("Internal error: No response from python worker");
  if (!*reply) co_return reply->error();
  co_return reply_json(std::move(reply->value()));
}

}  // namespace veltrane::python_manager
