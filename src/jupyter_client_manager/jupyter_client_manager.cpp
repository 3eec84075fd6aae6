#include "jupyter_client_manager/jupyter_client_manager.hpp"

#include <atomic>
#include <functional>

#include "core/log/logger.hpp"
#include "core/paths.hpp"
#include "core/plain_id.hpp"
#include "core/runtime/runtime.hpp"
#include "jupyter_client_manager/kernel_relays.hpp"
#include "python_manager/python_manager.hpp"

namespace veltrane::jupyter_client_manager {

namespace {

constexpr const char* kTarget = "veltrane::jupyter_client_manager";
constexpr auto kReplacedShutdownTimeout = std::chrono::seconds(10);
constexpr auto kStopShutdownTimeout = std::chrono::seconds(2);
// The kernel echoes from a thread of its own, busy or not, but a loaded
// machine can keep one echo waiting for seconds: only three missed in a row
// (some 15 s of silence, as from a process that is gone) lose the kernel.
constexpr jupyter_client::HeartbeatTiming kHeartbeat{std::chrono::seconds(1), std::chrono::seconds(5), 3};
constexpr size_t kIopubCapacity = 32;
// IOPub is a subscription, and ZeroMQ drops what the kernel publishes before
// the subscription has reached it: a cell run straight after the start lost
// its output. The start asks for the kernel's info (whose status messages
// come on IOPub) until one arrives, for at most this long.
constexpr auto kIopubReadyLimit = std::chrono::seconds(20);
constexpr auto kIopubPoll = std::chrono::milliseconds(10);
constexpr int kIopubPollsPerAsk = 20;

jupyter_client::ConnectionConfig connection_config(const python_manager::KernelConfig& k) {
  jupyter_client::ConnectionConfig c;
  c.ip = k.ip;
  c.key = k.key;
  c.transport = k.transport;
  c.shell_port = k.shell_port;
  c.iopub_port = k.iopub_port;
  c.stdin_port = k.stdin_port;
  c.control_port = k.control_port;
  c.hb_port = k.hb_port;
  return c;
}

// The connection information without the key.
std::string describe(const python_manager::KernelConfig& k) {
  return "KernelConfig { shell_port: " + std::to_string(k.shell_port) + ", iopub_port: " +
         std::to_string(k.iopub_port) + ", stdin_port: " + std::to_string(k.stdin_port) +
         ", hb_port: " + std::to_string(k.hb_port) + ", control_port: " + std::to_string(k.control_port) +
         ", ip: \"" + k.ip + "\", transport: \"" + k.transport + "\" }";
}

// Asks a client's kernel to shut down (outcome ignored), then ends the client.
awaitable<void> shut_down(std::shared_ptr<Client> client, std::string msg_id, std::chrono::milliseconds timeout) {
  auto asked = client->send_control_command(jupyter_client::command::Shutdown{false}, std::move(msg_id), timeout);
  (void)co_await std::move(asked);
  client->stop();
}

// The route of worker requests that carry a session id: an execute_request
// whose answer comes back on IOPub (taken by the relay).
awaitable<Result<void>> execute_for_worker(std::shared_ptr<Client> client, std::string code, std::string msg_id) {
  jupyter_client::command::Execute execute;
  execute.code = std::move(code);
  execute.store_history = false;
  auto sent = client->send_shell_command(std::move(execute), std::move(msg_id), std::nullopt);
  auto reply = co_await std::move(sent);
  if (!reply) co_return reply.error();
  co_return Result<void>();
}

class KernelSessionsRoute : public python_manager::KernelSessions {
 public:
  awaitable<Result<python_manager::KernelExecute>> find(const std::string& session_id) override {
    auto found = lookup_client(session_id);
    auto client = co_await std::move(found);
    if (!client) co_return client.error();
    python_manager::KernelExecute run = [c = std::move(*client)](std::string code, std::string msg_id) {
      return execute_for_worker(c, std::move(code), std::move(msg_id));
    };
    co_return run;
  }
};

}  // namespace

Result<std::shared_ptr<Client>> JupyterClientManager::get_client(const std::string& session_id) const {
  auto it = clients_.find(session_id);
  if (it == clients_.end()) return Error::generic(kClientNotFound);
  return it->second;
}

std::shared_ptr<Client> JupyterClientManager::insert(const std::string& session_id, std::shared_ptr<Client> client) {
  auto& slot = clients_[session_id];
  return std::exchange(slot, std::move(client));
}

std::shared_ptr<SessionGate> JupyterClientManager::gate(const std::string& session_id) {
  auto& slot = gates_[session_id];
  if (!slot) slot = std::make_shared<SessionGate>(false);
  return slot;
}

std::shared_ptr<SessionGate> JupyterClientManager::busy_gate(const std::string& session_id) const {
  auto it = gates_.find(session_id);
  return it == gates_.end() ? nullptr : it->second;
}

void JupyterClientManager::release_gate(const std::string& session_id, std::shared_ptr<SessionGate> held) {
  auto it = gates_.find(session_id);
  held.reset();
  if (it != gates_.end() && it->second.use_count() == 1) gates_.erase(it);
}

std::shared_ptr<Client> JupyterClientManager::remove(const std::string& session_id) {
  auto it = clients_.find(session_id);
  if (it == clients_.end()) return nullptr;
  auto client = std::move(it->second);
  clients_.erase(it);
  return client;
}

runtime::AsyncMutex<JupyterClientManager>& jupyter_client_manager() {
  // Never destroyed: sessions live until the application ends.
  static auto* instance = [] {
    install_kernel_sessions();
    return new runtime::AsyncMutex<JupyterClientManager>();
  }();
  return *instance;
}

void install_kernel_sessions() {
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) python_manager::set_kernel_sessions(std::make_shared<KernelSessionsRoute>());
}

Result<void> check_session_id(const std::string& session_id) {
  if (!is_plain_id(session_id)) return Error::generic("Invalid session id: " + session_id);
  return {};
}

awaitable<Result<std::shared_ptr<Client>>> lookup_client(const std::string& session_id) {
  std::shared_ptr<SessionGate> starting;
  {
    auto registry = co_await jupyter_client_manager().lock();
    starting = registry->busy_gate(session_id);
    if (!starting) co_return registry->get_client(session_id);
  }
  // This session's start (or stop) is under way: its outcome is the answer.
  (void)co_await starting->lock();
  auto registry = co_await jupyter_client_manager().lock();
  co_return registry->get_client(session_id);
}

namespace {

awaitable<void> await_iopub(jupyter_client::Client& client, const std::atomic<bool>& heard,
                            const std::string& session_id) {
  const auto deadline = std::chrono::steady_clock::now() + kIopubReadyLimit;
  for (int ask = 0; !heard && std::chrono::steady_clock::now() < deadline; ++ask) {
    // The reply also says the kernel reads its shell channel.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto asking = client.send_shell_command(jupyter_client::command::KernelInfo{},
                                            "iopub-check-" + session_id + "-" + std::to_string(ask), left);
    auto reply = co_await std::move(asking);
    if (!reply || !*reply) break;  // no kernel there: the requests after this say so
    for (int i = 0; i < kIopubPollsPerAsk && !heard; ++i) co_await runtime::sleep_for(kIopubPoll);
  }
  if (!heard) log::warn(kTarget, "No IOPub message from the kernel of session " + session_id + " yet");
}

// Steps of a start once the session's gate is held. The worker's lock is
// taken for the submission only, the registry's for the swap of clients.
awaitable<Result<void>> start_gated(shell::AppHandle& app, const std::string& session_id, std::string interpreter) {
  Result<python_manager::SubmittedRequest> submitted = Error::generic("");
  {
    auto worker = co_await python_manager::PYTHON_MANAGER().lock();
    log::debug(kTarget, "Starting python kernel...");
    auto submitting = worker->start_kernel_request(std::move(interpreter));
    submitted = co_await std::move(submitting);
  }
  if (!submitted) co_return submitted.error();
  auto waiting = python_manager::kernel_config_of(std::move(*submitted));
  auto config = co_await std::move(waiting);
  if (!config) co_return config.error();
  log::debug(kTarget, "Kernel started: " + describe(*config));

  auto client = Client::connect(connection_config(*config));
  if (!client) co_return client.error();
  std::shared_ptr<Client> old;
  {
    auto registry = co_await jupyter_client_manager().lock();
    old = registry->insert(session_id, *client);
  }
  if (old) {
    auto shutting = shut_down(std::move(old), "", kReplacedShutdownTimeout);
    co_await std::move(shutting);
  }
  auto heard = start_relays(app, session_id, *client, kIopubCapacity, kHeartbeat);
  auto listening = await_iopub(**client, *heard, session_id);
  co_await std::move(listening);
  log::info(kTarget, "Started a Python kernel for session " + session_id);
  co_return Result<void>();
}

// Holds the session's gate while `work` runs, then lets it go.
template <class T>
awaitable<T> gated(const std::string& session_id, std::function<awaitable<T>()> work) {
  std::shared_ptr<SessionGate> gate;
  {
    auto registry = co_await jupyter_client_manager().lock();
    gate = registry->gate(session_id);
  }
  auto held = co_await gate->lock();
  auto running = work();
  T result = co_await std::move(running);
  held.unlock();
  auto registry = co_await jupyter_client_manager().lock();
  registry->release_gate(session_id, std::move(gate));
  co_return result;
}

}  // namespace

awaitable<Result<void>> start_kernel(shell::AppHandle& app, std::string session_id,
                                     std::string python_interpreter_path) {
  VELTRANE_CO_CHECK(check_session_id(session_id));
  std::function<awaitable<Result<void>>()> starting = [&]() -> awaitable<Result<void>> {
    auto interpreter = get_absolute_executable_path(python_interpreter_path);
    if (!interpreter) co_return interpreter.error();
    auto started = start_gated(app, session_id, std::move(*interpreter));
    auto result = co_await std::move(started);
    log::debug("veltrane", "Jupyter start kernel result: " +
                               (result ? std::string("Ok(())") : "Err(" + result.error().debug() + ")"));
    co_return result;
  };
  auto running = gated(session_id, std::move(starting));
  co_return co_await std::move(running);
}

awaitable<void> stop_kernel(std::string session_id, std::string msg_id) {
  // The session's gate, not the registry, is held across the shutdown
  // exchange: a start of the same session waits for it, nothing else does.
  std::function<awaitable<bool>()> stopping = [&]() -> awaitable<bool> {
    std::shared_ptr<Client> client;
    {
      auto registry = co_await jupyter_client_manager().lock();
      client = registry->remove(session_id);
    }
    if (!client) co_return false;
    log::info(kTarget, "Stopping the Python kernel of session " + session_id);
    auto shutting = shut_down(std::move(client), std::move(msg_id), kStopShutdownTimeout);
    co_await std::move(shutting);
    co_return true;
  };
  auto running = gated(session_id, std::move(stopping));
  (void)co_await std::move(running);
}

}  // namespace veltrane::jupyter_client_manager
