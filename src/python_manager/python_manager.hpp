// The one manager of the long-lived Python worker process (PYTHON_MANAGER):
// starts the worker on first use and again after it ended, waits for its
// start message, reads its output on a thread of its own and hands every
// reply to the pending request with the same id. Requests go as one JSON
// line to the worker, or, with a notebook session id, as code executed in
// that session's Jupyter kernel.
//
// Lock order: the manager's mutex first, then the map of pending requests.
// The map's lock is never held across a write or a wait. A kernel-routed
// request looks its session up in the route task, after the submitter let
// the manager go, so no request waits for a kernel start behind the
// manager's lock; an unknown session is then the request's reply. Nothing
// here limits how long a reply may take; callers add their own limit.
//
// Every worker has its own map. When the worker's output ends, its reader
// closes the map and answers what it held, under the map's lock: from then
// on the worker counts as gone (even before it can be reaped), and no
// request can be registered there to wait for an answer that never comes.
// A worker that a fatal signal has reached counts as gone at once: its
// other threads can keep its pipes open for seconds while they end, and a
// request written then would be lost with it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json/uuid.hpp"
#include "core/process/child.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/single_thread_pool.hpp"
#include "python_manager/python_worker_messages.hpp"

namespace veltrane::python_manager {

using boost::asio::awaitable;

// A query's reply line (QueryReturn) longer than this is not held, nor read:
// the request fails with kQueryReturnTooLarge, as the worker answers a
// request whose rows passed its `held_text_bytes`. Twice the held-result bound
// of the query commands (database/result_delivery.hpp), for the reply's JSON
// around the cells' text, so that the commands' own check of the text
// decides below it.
inline constexpr size_t kMaxQueryReturnLine = size_t(512) << 20;
inline constexpr const char* kQueryReturnTooLarge = "the query's reply is too large to read";
// A reply's "Ok" value. A QueryReturn line is read with its rows kept as
// their text: `value` then holds only its type, `query_return` its data
// (reply_data gives either as the reply's kind).
struct ReplyValue {
  nlohmann::json value;
  std::optional<DuckdbQueryResultData> query_return;
};
using Reply = Result<ReplyValue>;
Result<PythonWorkerResponseData> reply_data(ReplyValue&& reply);
// The "Ok" value as the reply line held it.
Result<nlohmann::json> reply_json(ReplyValue&& reply);
using ReplySender = runtime::OneshotSender<Reply>;
using ReplyReceiver = runtime::OneshotReceiver<Reply>;
struct PendingMap {
  std::unordered_map<Uuid, ReplySender> senders;
  bool closed = false;  // the worker's output ended: nothing here will be answered
};
using PendingRequests = runtime::AsyncMutex<PendingMap>;

// "veltrane@<version>", given to every worker as RELEASE_NAME.
const std::string& RELEASE();

struct SubmittedRequest {
  Uuid id;
  ReplyReceiver receiver;
};

// What the kernel route needs of the kernel sessions (the Jupyter client
// side provides it with set_kernel_sessions).
using KernelExecute = std::function<awaitable<Result<void>>(std::string code, std::string msg_id)>;
class KernelSessions {
 public:
  virtual ~KernelSessions() = default;
  // The session's execute function: sends one execute_request (silent false,
  // store_history false, no user expressions, allow_stdin true,
  // stop_on_error false) with the message id on the shell channel and ends
  // when its reply came (Ok) or the exchange failed. Unknown session:
  // GenericError "Client not found. Veltrane error code: 1".
  virtual awaitable<Result<KernelExecute>> find(const std::string& session_id) = 0;
};
void set_kernel_sessions(std::shared_ptr<KernelSessions> sessions);

// One IOPub message as the kernel-reply rule reads it.
struct KernelIopubMessage {
  enum class Kind { ExecuteResult, Error, Other };
  Kind kind = Kind::Other;
  std::string parent_msg_id;
  nlohmann::json data;  // content.data of an execute_result
};

// The crash report of an unexpected Python exception: message and extras
// ("stacktrace" only when present, "python_version", "python_implementation",
// "platform"). The crash-report client installs it; without one the report
// is a log record at error level.
using PythonExceptionReporter =
    std::function<void(const std::string& message, const std::map<std::string, std::string>& extras)>;
void set_python_exception_reporter(PythonExceptionReporter reporter);
void report_python_exception(const PythonWorkerResponseErr& err);
// Installs the reporter that logs at error level and sends to the
// crash-report client, credentials masked in the message and every extra value.
void report_python_exceptions_to_crash_client();

// Text of the kernel code that runs a request envelope in a kernel.
std::string kernel_code(const std::string& envelope_json, bool pass_globals);

class PythonManager {
 public:
  struct Options {
    // The worker program; by default resources/veltrane_python_bin/main
    // beside the executable.
    std::function<Result<std::string>()> program;
    std::chrono::steady_clock::duration start_timeout = std::chrono::seconds(30);
    // Kernel sessions; by default those given to set_kernel_sessions.
    std::shared_ptr<KernelSessions> kernel_sessions;
    // The longest query reply read (kMaxQueryReturnLine; lower in tests).
    size_t max_query_return_line = kMaxQueryReturnLine;
  };

  PythonManager();
  explicit PythonManager(Options options);
  // Ends the worker (only test instances are ever destroyed).
  ~PythonManager();
  PythonManager(const PythonManager&) = delete;
  PythonManager& operator=(const PythonManager&) = delete;

  bool check_connection();
  awaitable<Result<void>> ensure_child_process();

  awaitable<Result<SubmittedRequest>> run_command(std::optional<std::string> session_id, nlohmann::json request,
                                                  bool pass_globals);
  awaitable<Result<SubmittedRequest>> run_command_internal(std::optional<std::string> session_id,
                                                           const PythonWorkerRequestData& request);

  // Request builders of the DuckDB client and the kernel start.
  awaitable<Result<SubmittedRequest>> duckdb_connect(std::optional<std::string> session_id, std::string conn_id,
                                                     std::optional<std::string> client_id, bool in_memory,
                                                     std::optional<std::string> db_path,
                                                     std::optional<int> threads = std::nullopt,
                                                     bool side_by_side = false);
  awaitable<Result<SubmittedRequest>> duckdb_query_return(std::optional<std::string> session_id,
                                                          std::string conn_id, std::optional<std::string> client_id,
                                                          std::string query,
                                                          std::vector<std::optional<std::string>> bind_values,
                                                          request::QueryReturnRows rows = {});
  awaitable<Result<SubmittedRequest>> duckdb_query_to_file(std::optional<std::string> session_id,
                                                           std::string conn_id, std::optional<std::string> client_id,
                                                           std::string query,
                                                           std::vector<std::optional<std::string>> bind_values,
                                                           std::string outfile);
  awaitable<Result<SubmittedRequest>> duckdb_get_query_cache_type_casts(
      std::vector<QueryCacheTypeCastsColumnInput> columns);
  awaitable<Result<SubmittedRequest>> duckdb_disconnect(std::optional<std::string> session_id, std::string conn_id,
                                                        std::optional<std::string> client_id);
  awaitable<Result<SubmittedRequest>> cancel_task(std::optional<std::string> session_id, Uuid request_to_cancel);
  awaitable<Result<SubmittedRequest>> start_kernel_request(std::string python_interpreter_path);

  // The kernel-reply rule: answers a pending kernel-routed request from its
  // execute_result or error; true when the message was consumed.
  awaitable<bool> maybe_process_jupyter_response(const KernelIopubMessage& message);

 private:
  struct ReaderState {
    std::atomic<bool> stop{false};
    // Set with the map closed, before the drained requests are answered.
    std::atomic<bool> output_ended{false};
    std::atomic<bool> finished{false};
    // Tells the reader how the worker ended, whoever reaps it.
    process::ExitWatch exit_watch;
    // The worker, once replaced, stays unreaped until its reader has read
    // how it ended; the reader then lets it go.
    std::mutex worker_mutex;
    std::optional<process::Child> ended_worker;
    bool reader_done = false;
  };
  struct ReaderTask {
    std::unique_ptr<runtime::SingleThreadPool> pool;
    std::shared_ptr<ReaderState> state;
  };

  void retire_reader();
  void let_ended_worker_go();
  void prune_retired_readers();
  void end_child();
  awaitable<void> remove_pending(const Uuid& id);

  Options options_;
  std::optional<process::Child> child;
  std::shared_ptr<PendingRequests> pending_requests;
  std::optional<ReaderTask> reader_task;
  std::vector<ReaderTask> retired_readers_;
};

// PYTHON_MANAGER: the process-wide manager, created on first use.
runtime::AsyncMutex<PythonManager>& PYTHON_MANAGER();

// StartKernel through PYTHON_MANAGER (locked only for the submission); the
// reply awaited without limit. Closed: "Could not start Python kernel";
// another kind: "Received unexpected message"; an error passes unchanged.
awaitable<Result<KernelConfig>> start_kernel(std::string python_interpreter_path);
// The reply to a submitted StartKernel, read by the same rules.
awaitable<Result<KernelConfig>> kernel_config_of(SubmittedRequest submitted);

}  // namespace veltrane::python_manager
