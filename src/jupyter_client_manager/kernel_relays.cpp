/*
 * Carries what a kernel sends from two bounded channels to page events. start_relays gives the
 * sending ends to the client and spawns one detached coroutine per receiving end. Both coroutines
 * hold the client weakly and check after each receive whether it has ended. IOPub items that
 * worker_message accepts are first offered to the Python worker, and the page gets them only if
 * the worker declines.
 */
#include "jupyter_client_manager/kernel_relays.hpp"

#include "core/log/logger.hpp"
#include "core/runtime/runtime.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::jupyter_client_manager {

namespace {

using boost::asio::awaitable;
using jupyter_client::Client;
using jupyter_client::Decoded;

// A destroyed client counts as ended, just like a stopped one. The strong reference lasts for this
// call only.
bool ended(const std::weak_ptr<Client>& client) {
  auto c = client.lock();
  return !c || c->stopped();
}

awaitable<void> heartbeat_relay(shell::AppHandle* app, runtime::BoundedReceiver<jupyter_client::Beat> rx,
                                std::string session_id, std::weak_ptr<Client> client) {
  const std::string event = "document_session_heartbeat:" + session_id;
  for (;;) {
    auto beat = co_await rx.recv();
    // A channel that closes while the client is still live means the heartbeat was lost, which
    // deserves a warning. After a stop or replacement the same closing is expected and stays
    // silent.
    if (!beat && !ended(client))
      log::warn("veltrane::jupyter_client_manager", "The kernel of session " + session_id + " stopped answering");
    if (!beat || ended(client)) break;
    app->emit(event, nullptr);
  }
}

awaitable<void> iopub_relay(shell::AppHandle* app, runtime::BoundedReceiver<Decoded> rx, std::string session_id,
                            std::weak_ptr<Client> client, std::shared_ptr<std::atomic<bool>> heard) {
  const std::string event = "document_session:" + session_id;
  for (;;) {
    auto item = co_await rx.recv();
    // Checked again after the wait because the event name carries just the session id: a late item
    // from a replaced kernel would look like output of the new one.
    if (!item || ended(client)) break;
    heard->store(true);
    // Only an execute_result or error can answer a worker request, so only
    // those wait for the worker's lock.
    if (auto message = worker_message(*item)) {
      auto worker = co_await python_manager::PYTHON_MANAGER().lock();
      auto offering = worker->maybe_process_jupyter_response(*message);
      const bool taken = co_await std::move(offering);
      // Released before the emit below, so the worker's lock is not held while the page is served.
      worker.unlock();
      if (taken) continue;
    }
    app->emit(event, jupyter_client::item_payload(*item));
  }
}

}  // namespace

// An item may be an error or hold no response, and both give none.
std::optional<python_manager::KernelIopubMessage> worker_message(const Decoded& item) {
  if (!item || !*item) return std::nullopt;
  const auto* io = std::get_if<jupyter_client::IoPubResponse>(&(*item)->value);
  if (!io) return std::nullopt;
  python_manager::KernelIopubMessage m;
  if (const auto* result = std::get_if<jupyter_client::iopub::ExecuteResult>(io)) {
    m.kind = python_manager::KernelIopubMessage::Kind::ExecuteResult;
    m.parent_msg_id = result->parent_header.msg_id;
    // Starts as an object so that a result without any data reads as {} and not as null.
    m.data = nlohmann::json::object();
    for (const auto& [mime, text] : result->content.data) m.data[mime] = text;
    return m;
  }
  if (const auto* error = std::get_if<jupyter_client::iopub::Error>(io)) {
    m.kind = python_manager::KernelIopubMessage::Kind::Error;
    m.parent_msg_id = error->parent_header.msg_id;
    return m;
  }
  return std::nullopt;
}

std::shared_ptr<const std::atomic<bool>> start_relays(shell::AppHandle& app, const std::string& session_id,
                                                      const std::shared_ptr<Client>& client, size_t iopub_capacity,
                                                      jupyter_client::HeartbeatTiming heartbeat) {
  auto [iopub_tx, iopub_rx] = runtime::bounded_channel<Decoded>(iopub_capacity);
  auto [beat_tx, beat_rx] = runtime::bounded_channel<jupyter_client::Beat>(1);
  client->iopub_subscribe(std::move(iopub_tx));
  client->heartbeat_every(heartbeat, std::move(beat_tx));
  // A strong copy in the relays would keep the client alive for as long as they wait on their
  // channels.
  std::weak_ptr<Client> weak = client;
  runtime::spawn(heartbeat_relay(&app, std::move(beat_rx), session_id, weak));
  auto heard = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(iopub_relay(&app, std::move(iopub_rx), session_id, weak, heard));
  return heard;
}

}  // namespace veltrane::jupyter_client_manager
