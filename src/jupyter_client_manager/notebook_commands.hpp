// The works of the four notebook kernel commands: run a cell (ended early by
// the page's "document_stop_runtime:<session>" or
// "document_cancel_execution:<session>:<msg>"), complete, kernel information
// and interrupt. Each answers the reply's JSON form, or null for a reply
// that is not decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "jupyter-client/client.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::jupyter_client_manager {

boost::asio::awaitable<Result<nlohmann::ordered_json>> execute_code(shell::AppHandle& app, std::string session_id,
                                                            std::string code, std::string msg_id,
                                                            std::optional<uint64_t> response_timeout_ms);
// One cell's shell exchange: execute_code sends on the session client's
// shell channel; `abandon`, fired while the request still waits for the
// channel, keeps it from being sent.
using ShellExchange = std::function<boost::asio::awaitable<jupyter_client::Decoded>(
    jupyter_client::Command command, std::string msg_id, jupyter_client::Timeout timeout,
    runtime::CancellationToken abandon)>;
// The wait of execute_code once the session's client is found: the first of
// the exchange's reply, its task's failure ("Task join error: " + what ended
// it) and the page's two events answers.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_cell(shell::AppHandle& app, std::string session_id,
                                                                std::string msg_id,
                                                                jupyter_client::command::Execute execute,
                                                                jupyter_client::Timeout timeout,
                                                                ShellExchange exchange);
boost::asio::awaitable<Result<nlohmann::ordered_json>> completion(std::string session_id, std::string msg_id,
                                                          std::string code, uint64_t cursor_pos);
boost::asio::awaitable<Result<nlohmann::ordered_json>> kernel_info(std::string session_id, std::string msg_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> cancel_code_execution(std::string session_id, std::string msg_id);

}  // namespace veltrane::jupyter_client_manager
