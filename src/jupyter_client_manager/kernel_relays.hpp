// The two relays of a started kernel: IOPub items and heartbeats go to the
// page as events, except the execute_result or error that answers a Python
// worker request run in the kernel (handed to that request instead). A relay
// ends when its loop's channel closes or its client has been stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "jupyter-client/client.hpp"
#include "python_manager/python_manager.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::jupyter_client_manager {

// Starts the client's IOPub and heartbeat loops and the relays behind them.
// The flag returned turns true once the first IOPub message has arrived.
std::shared_ptr<const std::atomic<bool>> start_relays(shell::AppHandle& app, const std::string& session_id,
                                                      const std::shared_ptr<jupyter_client::Client>& client,
                                                      size_t iopub_capacity,
                                                      jupyter_client::HeartbeatTiming heartbeat);

// The message as the worker's kernel-reply rule reads it; none for every
// item the rule cannot take (anything but an IOPub execute_result or error).
std::optional<python_manager::KernelIopubMessage> worker_message(const jupyter_client::Decoded& item);

}  // namespace veltrane::jupyter_client_manager
