/*
 * Serves the notebook page's requests to a session's kernel and returns the replies as JSON.
 * completion, kernel_info and cancel_code_execution share request, a single exchange under a fixed
 * timeout. execute_code instead wraps the client in a ShellExchange, and run_cell races that
 * against two page events. The shell task and both listeners share one FirstOutcome, so whichever
 * finishes first decides the result. A stop or cancel event ends the wait for the cell but sends
 * the kernel nothing; the interrupt is a request of its own, made by cancel_code_execution.
 */
#include "jupyter_client_manager/notebook_commands.hpp"

#include <limits>
#include <mutex>

#include "core/debug_string.hpp"
#include "core/log/logger.hpp"
#include "core/plain_id.hpp"
#include "core/runtime/exception_text.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "jupyter_client_manager/jupyter_client_manager.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::jupyter_client_manager {

namespace {

using boost::asio::awaitable;
using jupyter_client::Command;
using jupyter_client::Decoded;
using namespace std::chrono_literals;

constexpr const char* kTarget = "veltrane";

// No response becomes JSON null, which is a success and not an error.
nlohmann::ordered_json reply_json(const std::optional<jupyter_client::Response>& reply) {
  if (!reply) return nullptr;
  return jupyter_client::to_json(*reply);
}

void log_sending(const Command& command, const std::string& msg_id) {
  log::debug(kTarget, "Sending jupyter command " + jupyter_client::debug(command) +
                          "; msg_id: " + debug_quoted(msg_id));
}

enum class Channel { Shell, Control };

// Arguments are taken by value because the coroutine may outlive the caller's variables. The
// timeout covers the exchange alone: time that lookup_client spends waiting for a kernel start
// comes on top of it.
awaitable<Result<nlohmann::ordered_json>> request(std::string session_id, std::string msg_id, Command command,
                                          Channel channel, std::chrono::milliseconds timeout, bool log_it) {
  VELTRANE_CO_CHECK(check_session_id(session_id));
  auto looking = lookup_client(session_id);
  VELTRANE_CO_TRY(client, co_await std::move(looking));
  if (log_it) log_sending(command, msg_id);
  auto sending = channel == Channel::Shell ? client->send_shell_command(std::move(command), std::move(msg_id), timeout)
                                           : client->send_control_command(std::move(command), std::move(msg_id), timeout);
  VELTRANE_CO_TRY(reply, co_await std::move(sending));
  co_return reply_json(reply);
}

// The first of: the shell reply, the shell task's failure, the page's stop
// event, its cancel event.
struct CellOutcome {
  // The kind tells which other field is set: reply for Reply, failure for TaskFailed, neither for
  // Stop and Cancel. run_cell dereferences reply on the strength of this.
  enum class Kind { Reply, TaskFailed, Stop, Cancel } kind;
  std::optional<Decoded> reply;
  std::string failure;  // TaskFailed: what ended the task
};

// A one-shot sender with several possible callers. tx_ holds the sender until the first finish
// takes it, and an empty tx_ marks the race as decided. The mutex lets a listener and the shell
// task call at the same time.
class FirstOutcome {
 public:
  explicit FirstOutcome(runtime::OneshotSender<CellOutcome> tx) : tx_(std::move(tx)) {}
  // Only the first call does anything.
  void finish(CellOutcome outcome) {
    // The sender is moved out under the lock and used after it, so nothing that send sets off runs
    // while m_ is held.
    std::optional<runtime::OneshotSender<CellOutcome>> tx;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!tx_) return;
      tx.swap(tx_);
    }
    tx->send(std::move(outcome));
  }

 private:
  std::mutex m_;
  std::optional<runtime::OneshotSender<CellOutcome>> tx_;
};

// An error returned by the exchange is still reported as Reply, with the error inside it.
// TaskFailed is left for exceptions, which spawn_shell_task catches.
awaitable<void> shell_task(ShellExchange exchange, Command command, std::string msg_id,
                           jupyter_client::Timeout timeout, runtime::CancellationToken abandon,
                           std::shared_ptr<FirstOutcome> outcome) {
  auto sending = exchange(std::move(command), std::move(msg_id), timeout, abandon);
  auto reply = co_await std::move(sending);
  outcome->finish(CellOutcome{CellOutcome::Kind::Reply, std::move(reply), {}});
}

// Starts the shell task; an exception that ends it is its outcome too.
void spawn_shell_task(awaitable<void> task, std::shared_ptr<FirstOutcome> outcome) {
  // On a normal end e is null and shell_task has already reported its outcome.
  boost::asio::co_spawn(runtime::executor(), std::move(task), [outcome](std::exception_ptr e) {
    if (e) outcome->finish(CellOutcome{CellOutcome::Kind::TaskFailed, std::nullopt, runtime::exception_text(e)});
  });
}

std::string debug_result(const Result<std::optional<jupyter_client::Response>>& r) {
  return jupyter_client::debug(r);
}

}  // namespace

awaitable<Result<nlohmann::ordered_json>> execute_code(shell::AppHandle& app, std::string session_id, std::string code,
                                               std::string msg_id, std::optional<uint64_t> response_timeout_ms) {
  VELTRANE_CO_CHECK(check_session_id(session_id));
  // The message id becomes part of the cancel event's name, so it must be plain. An empty one is
  // let through.
  if (!msg_id.empty() && !is_plain_id(msg_id)) co_return Error::generic("Invalid message id: " + msg_id);
  auto looking = lookup_client(session_id);
  VELTRANE_CO_TRY(client, co_await std::move(looking));

  log::debug(kTarget, "Building jupyter command...");
  jupyter_client::command::Execute execute;
  execute.code = std::move(code);
  jupyter_client::Timeout timeout;
  if (response_timeout_ms) {
    // Values above the signed maximum would turn negative in the cast: 2^63 is capped to 2^63 - 1,
    // while 5000 stays 5000. Without a value the timeout stays unset.
    const auto capped = std::min<uint64_t>(*response_timeout_ms, std::numeric_limits<int64_t>::max());
    timeout = std::chrono::milliseconds(static_cast<int64_t>(capped));
  }
  // The captured pointer keeps the client alive during the exchange, even if a stop or restart
  // takes it out of the registry.
  ShellExchange exchange = [client](Command command, std::string id, jupyter_client::Timeout limit,
                                    runtime::CancellationToken abandon) {
    return client->send_shell_command(std::move(command), std::move(id), limit, std::move(abandon));
  };
  auto running = run_cell(app, std::move(session_id), std::move(msg_id), std::move(execute), timeout,
                          std::move(exchange));
  co_return co_await std::move(running);
}

// Takes the exchange as a parameter, so the race does not depend on a real client. Whatever the
// outcome, both listeners are removed before it returns.
awaitable<Result<nlohmann::ordered_json>> run_cell(shell::AppHandle& app, std::string session_id, std::string msg_id,
                                                   jupyter_client::command::Execute execute,
                                                   jupyter_client::Timeout timeout, ShellExchange exchange) {
  Command command = std::move(execute);
  log_sending(command, msg_id);

  auto [tx, rx] = runtime::oneshot<CellOutcome>();
  auto outcome = std::make_shared<FirstOutcome>(std::move(tx));
  // Both listeners are registered before the shell task is spawned, so an event that arrives right
  // after the command is sent is not missed.
  const uint64_t stop_listener = app.listen("document_stop_runtime:" + session_id, [outcome](nlohmann::json) {
    outcome->finish(CellOutcome{CellOutcome::Kind::Stop, std::nullopt, {}});
  });
  // Names one cell where the stop event names the whole session: for session s1 and message m7 it
  // is document_cancel_execution:s1:m7, and other cells of s1 with different ids run on.
  const uint64_t cancel_listener =
      app.listen("document_cancel_execution:" + session_id + ":" + msg_id, [outcome](nlohmann::json) {
        outcome->finish(CellOutcome{CellOutcome::Kind::Cancel, std::nullopt, {}});
      });

  runtime::CancellationToken abandon;
  spawn_shell_task(shell_task(std::move(exchange), std::move(command), msg_id, timeout, abandon, outcome), outcome);

  auto first = co_await rx.recv();
  // Stands if the receive yields nothing; each of the other branches overwrites it.
  Result<std::optional<jupyter_client::Response>> result = Error::generic("Cell execution cancelled");
  if (!first) {
    log::debug(kTarget, "Shell command task was cancelled");
  } else if (first->kind == CellOutcome::Kind::Reply) {
    log::debug(kTarget, "shell_command_result: " + debug_result(*first->reply));
    result = std::move(*first->reply);
  } else if (first->kind == CellOutcome::Kind::TaskFailed) {
    result = Error::generic("Task join error: " + first->failure);
  } else if (first->kind == CellOutcome::Kind::Stop) {
    log::debug(kTarget, "Received stop runtime rx");
    // The shell task is detached and would otherwise go on waiting for a reply that nobody reads.
    // If it still finishes, FirstOutcome ignores it.
    abandon.cancel();
    result = Error::generic("Cell execution terminated");
  } else {
    log::debug(kTarget, "Received cancel execution rx");
    abandon.cancel();
    result = Error::generic("Cell execution cancelled");
  }
  log::debug(kTarget, "execution result: " + debug_result(result));
  // Comes before the error return on purpose: each listener holds the shared outcome, and one pair
  // would be left behind per failed cell.
  app.unlisten(stop_listener);
  app.unlisten(cancel_listener);
  if (!result) co_return result.error();
  if (*result)
    log::debug(kTarget, "Got Jupyter response: Some(" + jupyter_client::debug(**result) + ")");
  else
    log::debug(kTarget, "Got Jupyter response: None");
  co_return reply_json(*result);
}

// Goes over the shell channel, which the kernel serves in order, so a cell that is still running
// can use up the 3 seconds.
awaitable<Result<nlohmann::ordered_json>> completion(std::string session_id, std::string msg_id, std::string code,
                                             uint64_t cursor_pos) {
  Command command = jupyter_client::command::Complete{std::move(code), cursor_pos};
  auto asking = request(std::move(session_id), std::move(msg_id), std::move(command), Channel::Shell, 3s, true);
  co_return co_await std::move(asking);
}

awaitable<Result<nlohmann::ordered_json>> kernel_info(std::string session_id, std::string msg_id) {
  auto asking = request(std::move(session_id), std::move(msg_id), jupyter_client::command::KernelInfo{},
                        Channel::Control, 3s, true);
  co_return co_await std::move(asking);
}

// Uses the control channel because a shell request would queue behind the very cell it should
// interrupt. The reply returned is the interrupt's own; the cell's result still comes back through
// its run_cell.
awaitable<Result<nlohmann::ordered_json>> cancel_code_execution(std::string session_id, std::string msg_id) {
  auto asking = request(std::move(session_id), std::move(msg_id), jupyter_client::command::Interrupt{},
                        Channel::Control, 2s, false);
  co_return co_await std::move(asking);
}

}  // namespace veltrane::jupyter_client_manager
