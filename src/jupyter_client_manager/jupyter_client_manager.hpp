// The kernel sessions (JUPYTER_CLIENT_MANAGER): one kernel `Client` per
// notebook session id. A start launches the kernel through the Python
// worker, connects the client and relays its IOPub messages and heartbeats
// to the page as "document_session:<id>" and "document_session_heartbeat:<id>".
// A stop or a replacement asks the kernel to shut down and then stops the
// old client: its loops, threads, sockets and relays all end.
//
// Locks: the registry's is held only to read or change the maps, never
// across a wait, so a start or stop of one session holds up no request of
// another. Each session has a gate of its own that a start holds for its
// whole run and a stop across its shutdown exchange: starts and stops of one
// session go one after the other, and a lookup of a session whose start is
// under way waits for that start. Order: a session's gate, then
// PYTHON_MANAGER (a start takes it only to submit StartKernel), then the
// registry's; nothing waits for a gate holding either lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "jupyter-client/client.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::jupyter_client_manager {

using boost::asio::awaitable;
using jupyter_client::Client;

inline constexpr const char* kClientNotFound = "Client not found. Veltrane error code: 1";

// Held by a session's start (or stop) for its whole run.
using SessionGate = runtime::AsyncMutex<bool>;

class JupyterClientManager {
 public:
  // Caller holds the registry's lock. Never waits, never changes the map.
  Result<std::shared_ptr<Client>> get_client(const std::string& session_id) const;
  // The session's gate, made on first use.
  std::shared_ptr<SessionGate> gate(const std::string& session_id);
  // The gate of a start or stop under way, if any.
  std::shared_ptr<SessionGate> busy_gate(const std::string& session_id) const;
  // Drops the session's gate once nobody but `held` (the caller's) holds it.
  void release_gate(const std::string& session_id, std::shared_ptr<SessionGate> held);
  // Registers `client`; returns the client it replaces, if any.
  std::shared_ptr<Client> insert(const std::string& session_id, std::shared_ptr<Client> client);
  std::shared_ptr<Client> remove(const std::string& session_id);
  size_t size() const { return clients_.size(); }

 private:
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::shared_ptr<SessionGate>> gates_;
};

// JUPYTER_CLIENT_MANAGER, created on first use (which also hands the Python
// worker its route into the kernels).
runtime::AsyncMutex<JupyterClientManager>& jupyter_client_manager();

// Session ids name events: refused unless plain (letters, digits, '-', '_').
Result<void> check_session_id(const std::string& session_id);

// The works of jupyter_start_kernel and jupyter_stop_kernel; each takes the
// locks itself.
awaitable<Result<void>> start_kernel(shell::AppHandle& app, std::string session_id,
                                     std::string python_interpreter_path);
awaitable<void> stop_kernel(std::string session_id, std::string msg_id);

// Takes the registry's lock for the lookup only; waits for a start of the
// same session that is under way, never for another session's.
awaitable<Result<std::shared_ptr<Client>>> lookup_client(const std::string& session_id);

// Installs the kernel sessions as the Python worker's route (idempotent).
void install_kernel_sessions();

}  // namespace veltrane::jupyter_client_manager
