// The Python worker's supervision and its request/reply matching.
#include "python_manager/python_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "core/debug_string.hpp"
#include "core/log/logger.hpp"
#include "core/paths.hpp"
#include "core/process/pipe.hpp"
#include "core/runtime/runtime.hpp"
#include "core/secret_text.hpp"
#include "core/utf8.hpp"
#include "shell/crash_reporter.hpp"

#ifndef VELTRANE_VERSION
#error "VELTRANE_VERSION must be defined by the build"
#endif

namespace veltrane::python_manager {

namespace {

constexpr const char* kTarget = "veltrane::python_manager";
constexpr const char* kWorkerProgram = "resources/veltrane_python_bin/main";
constexpr const char* kWorkerGone = "An unexected error occurred";
// How long the reader waits for a worker whose output ended to exit, to say how it ended.
constexpr int kExitStatusWaitMs = 500;

// Progress lines of the supervision go to standard output as whole lines.
void print_line(const std::string& text) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::mutex g_hooks_mutex;
std::shared_ptr<KernelSessions> g_kernel_sessions;
PythonExceptionReporter g_reporter;

std::shared_ptr<KernelSessions> kernel_sessions_of(const PythonManager::Options& o) {
  if (o.kernel_sessions) return o.kernel_sessions;
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_kernel_sessions;
}

// Answers one pending request from a reply's data (shared by the output
// reader and the kernel-reply rule).
void answer(ReplySender& sender, json::OkOrErr<nlohmann::json, PythonWorkerResponseErr>&& data) {
  if (data.is_ok()) {
    sender.send(ReplyValue{std::move(std::get<0>(data.value)), std::nullopt});
    return;
  }
  const auto& err = data.err();
  if (err.is_unexpected) {
    log::debug(kTarget, "Unexpected python exception: " + err.message + "\nStacktrace: " + err.stacktrace.value_or(""));
    report_python_exception(err);
  }
  sender.send(Error::generic(err.message));
}

}  // namespace

Result<PythonWorkerResponseData> reply_data(ReplyValue&& reply) {
  if (reply.query_return) return PythonWorkerResponseData{response::QueryReturn{std::move(*reply.query_return)}};
  return response_data_from_value(std::move(reply.value));
}

Result<nlohmann::json> reply_json(ReplyValue&& reply) {
  if (!reply.query_return) return std::move(reply.value);
  auto& data = *reply.query_return;
  VELTRANE_CHECK(rows_from_text(data));
  return nlohmann::json{{"type", "QueryReturn"}, {"data", json::to_value(data)}};
}

namespace {

std::optional<ReplySender> take_pending(PendingRequests& map, const Uuid& id) {
  auto guard = map.blocking_lock();
  auto it = guard->senders.find(id);
  if (it == guard->senders.end()) return std::nullopt;
  ReplySender sender = std::move(it->second);
  guard->senders.erase(it);
  return sender;
}

// The start's outcome: the first of the reader (started, or output ended)
// and the deadline to report it wins.
enum StartOutcome { kStarted, kOutputEnded, kTimedOut };
struct StartSignal {
  explicit StartSignal(runtime::OneshotSender<int> sender) : tx(std::move(sender)) {}
  void fire(StartOutcome outcome) {
    std::lock_guard<std::mutex> lock(m);
    if (tx) tx->send(outcome);
    tx.reset();
  }
  std::mutex m;
  std::optional<runtime::OneshotSender<int>> tx;
};

template <class State>
struct ReaderArgs {
  process::PipeReader stdout_pipe;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<StartSignal> start;
  std::shared_ptr<State> state;
  size_t max_query_return_line = kMaxQueryReturnLine;
};

// How the worker whose output ended ended: its exit status, once it has
// exited (waited for a moment).
std::string how_it_ended(const process::ExitWatch& exit) {
  const std::string stopped = std::string(kWorkerGone) + ": the Python worker stopped";
  const auto status = exit.wait_for(std::chrono::milliseconds(kExitStatusWaitMs));
  if (!status) return stopped;
  return stopped + " (" + status->to_string() + ")";
}

// The fields of /proc/<pid>/stat after the command's name, from the state on.
std::optional<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  return text.substr(name_end + 1);
}

// Whether a fatal signal has reached the process: SIGKILL pending (the
// kernel adds it to every thread when a fatal signal arrives), its exit
// under way (PF_EXITING) or done (a zombie).
bool on_its_way_out(pid_t pid) {
  constexpr unsigned long kPfExiting = 0x4;
  auto fields = proc_stat_fields(pid);
  if (!fields) return false;  // unreadable: the status query decides
  std::istringstream stat(*fields);
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned long flags = 0;
  stat >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
  if (state == "Z" || state == "X" || (flags & kPfExiting)) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  constexpr unsigned long long kSigkill = 1ull << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::strtoull(line.c_str() + 7, nullptr, 16) & kSigkill) return true;
  }
  return false;
}

void handle_line(const std::string& line, PendingRequests& pending, bool& started, StartSignal& start) {
  // A reply line can hold a whole result set: masked only when it is written.
  if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "Received python worker line: " + mask_keys_for_log(line));
  if (auto rows = started ? read_query_return_line(line) : std::nullopt) {
    if (auto sender = take_pending(pending, rows->first)) {
      sender->send(ReplyValue{nlohmann::json{{"type", "QueryReturn"}}, std::move(rows->second)});
    }
    return;
  }
  auto with_json = json::from_str<PythonWorkerResponseIdAndJson>(line);
  // Only a line whose data cannot be read has its id read on its own.
  std::optional<Uuid> id;
  if (with_json) {
    id = with_json->id;
  } else if (auto with_id = json::from_str<PythonWorkerResponseId>(line)) {
    id = with_id->id;
  }
  if (id) {
    if (auto sender = take_pending(pending, *id)) {
      if (!with_json)
        sender->send(with_json.error());
      else
        answer(*sender, std::move(with_json->data));
    }
  }
  if (!started) {
    auto typed = json::from_str<PythonWorkerResponse>(line);
    print_line("response_res: " + debug(typed));
    if (typed && typed->data.is_ok() &&
        std::holds_alternative<response::WorkerStarted>(typed->data.ok().value)) {
      log::debug(kTarget, "Got worker started response");
      start.fire(kStarted);
      started = true;
    }
  }
}

// A query's reply that has grown past `max` is not held: the
// request is answered kQueryReturnTooLarge and the rest of the line goes as
// it is read. Any other reply line is held whole. False when the line is
// not such a reply.
bool drop_overlong_query_return(process::LineReader& reader, PendingRequests& pending, size_t max) {
  // {"id":"<uuid>","data":{"Ok":{"type":"QueryReturn",...
  constexpr std::string_view kIdStart = "{\"id\":\"";
  const std::string_view start = reader.unfinished_start(256);
  if (start.substr(0, kIdStart.size()) != kIdStart || start.find("\"type\":\"QueryReturn\"") == std::string_view::npos) {
    return false;
  }
  auto id = Uuid::parse(start.substr(kIdStart.size(), 36));
  if (!id) return false;
  reader.drop_line();
  log::debug(kTarget, "Dropped a query reply past " + std::to_string(max) + " bytes");
  if (auto sender = take_pending(pending, *id)) sender->send(Error::generic(kQueryReturnTooLarge));
  return true;
}

// The output reader: blocking reads on its own thread until the output ends.
template <class State>
void read_worker_output(ReaderArgs<State> args) {
  process::LineReader reader(args.stdout_pipe);
  bool started = false;
  bool at_end = false;
  while (!args.state->stop.load()) {
    auto next = reader.take_line();
    if (!next) {
      if (at_end) break;
      if (reader.unfinished_size() > args.max_query_return_line &&
          drop_overlong_query_return(reader, *args.pending, args.max_query_return_line)) {
        continue;
      }
      auto read = reader.fill();
      if (!read) {
        // A pipe that cannot be read will not get better: treat it as the end.
        log::debug(kTarget, "Received invalid line: " + read.error().debug());
        break;
      }
      at_end = *read == 0;
      continue;
    }
    const std::string& line = *next;
    if (!is_valid_utf8(line)) {
      log::debug(kTarget, "Received invalid line: stream did not contain valid UTF-8");
      continue;
    }
    handle_line(line, *args.pending, started, *args.start);
  }
  args.stdout_pipe.close();
  print_line("Child process crashed");
  // Closed before anyone hears of the death: a request answered below is
  // followed by one that sees the worker gone, never by one registered here.
  std::unordered_map<Uuid, ReplySender> drained;
  {
    auto guard = args.pending->blocking_lock();
    drained.swap(guard->senders);
    guard->closed = true;
    args.state->output_ended.store(true);
  }
  const std::string ended = how_it_ended(args.state->exit_watch);
  log::info(kTarget, ended + "; " + std::to_string(drained.size()) + " requests were waiting");
  for (auto& [id, sender] : drained) sender.send(Error::generic(ended));
  args.pending.reset();
  args.start->fire(kOutputEnded);  // a start still waiting ends with "Connection failed"
  std::optional<process::Child> worker;  // let go here, outside the lock
  {
    std::lock_guard<std::mutex> lock(args.state->worker_mutex);
    args.state->reader_done = true;
    worker.swap(args.state->ended_worker);
  }
}

}  // namespace

const std::string& RELEASE() {
  static const std::string name = std::string("veltrane@") + VELTRANE_VERSION;
  return name;
}

void set_kernel_sessions(std::shared_ptr<KernelSessions> sessions) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_kernel_sessions = std::move(sessions);
}

void set_python_exception_reporter(PythonExceptionReporter reporter) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_reporter = std::move(reporter);
}

void report_python_exceptions_to_crash_client() {
  set_python_exception_reporter([](const std::string& message, const std::map<std::string, std::string>& extras) {
    nlohmann::json extra = nlohmann::json::object();
    for (const auto& [key, value] : extras) extra[key] = mask_credentials(value);
    const std::string masked = mask_credentials(message);
    log::error(kTarget, masked);
    shell::capture_error(masked, extra);
  });
}

void report_python_exception(const PythonWorkerResponseErr& err) {
  std::map<std::string, std::string> extras;
  if (err.stacktrace) extras["stacktrace"] = *err.stacktrace;
  extras["python_version"] = err.python_version.value_or("");
  extras["python_implementation"] = err.python_implementation.value_or("");
  extras["platform"] = err.platform.value_or("");
  const std::string message = "Unexpected python exception: " + err.message;
  PythonExceptionReporter reporter;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    reporter = g_reporter;
  }
  if (reporter)
    reporter(message, extras);
  else
    log::error(kTarget, message);
}

std::string kernel_code(const std::string& envelope_json, bool pass_globals) {
  std::string code = "_veltrane_internal.veltrane_lib.process_json_request_jupyter(\"";
  for (char c : envelope_json) {
    switch (c) {
      case '"': code += "\\\""; break;
      case '\\': code += "\\\\"; break;
      case '\t': code += "\\t"; break;
      case '\r': code += "\\r"; break;
      case '\n': code += "\\n"; break;
      case '\0': code += "\\0"; break;
      default: code += c;
    }
  }
  code += pass_globals ? "\", globals_=globals())" : "\")";
  return code;
}

PythonManager::PythonManager() : PythonManager(Options{}) {}

PythonManager::PythonManager(Options options)
    : options_(std::move(options)), pending_requests(std::make_shared<PendingRequests>()) {
  if (!options_.program) options_.program = [] { return relative_command_path(kWorkerProgram); };
}

PythonManager::~PythonManager() {
  end_child();
  retire_reader();
  retired_readers_.clear();  // each reader ended with its worker's output: the joins are quick
}

void PythonManager::end_child() {
  if (!child) return;
  child->stdin_pipe().close();
  (void)child->kill();
  (void)child->wait();
  child.reset();
}

void PythonManager::retire_reader() {
  if (!reader_task) return;
  // Takes effect when the reader next looks; a blocking read is not interrupted.
  reader_task->state->stop = true;
  retired_readers_.push_back(std::move(*reader_task));
  reader_task.reset();
}

void PythonManager::prune_retired_readers() {
  std::erase_if(retired_readers_, [](const ReaderTask& t) { return t.state->finished.load(); });
}

void PythonManager::let_ended_worker_go() {
  if (!child) return;
  (void)child->kill();
  std::optional<process::Child> ended;
  ended.swap(child);
  if (!reader_task) return;
  std::lock_guard<std::mutex> lock(reader_task->state->worker_mutex);
  if (!reader_task->state->reader_done) reader_task->state->ended_worker.swap(ended);
}

bool PythonManager::check_connection() {
  if (!child) return false;
  // Its output ended: whether or not it can be reaped yet, it answers nothing more.
  if (!reader_task || reader_task->state->output_ended.load()) return false;
  // Looked at before the status query, which would reap it: its reader
  // still has to read how it ended.
  if (on_its_way_out(child->id())) return false;
  auto status = child->try_wait();
  if (!status) return true;  // the status query failed: taken as running
  return !status->has_value();
}

awaitable<Result<void>> PythonManager::ensure_child_process() {
  VELTRANE_CO_TRY(program, options_.program());
  process::Command command(program);
  if (check_connection()) co_return ok();
  prune_retired_readers();
  print_line("Starting child process");
  log::info(kTarget, child ? "Restarting the Python worker: the previous one ended" : "Starting the Python worker");
  command.env("VELTRANE_ENV", "production").env("RELEASE_NAME", RELEASE());
  command.set_stdin(process::Stdio::Piped).set_stdout(process::Stdio::Piped).set_stderr(process::Stdio::Inherit);
  auto spawned = command.spawn();
  if (!spawned) co_return Error::generic("Could not connect to duckdb process: " + os_error_debug(spawned.error()));
  process::PipeReader stdout_pipe = spawned->take_stdout();
  if (!stdout_pipe.is_open()) co_return Error::generic("Failed to open stdout");
  // The previous worker, if any, closed its output or is ending: end it for
  // good; releasing it closes its pipes and reaps it in the background, once
  // its reader has read how it ended.
  let_ended_worker_go();
  child = std::move(*spawned);

  auto pending = std::make_shared<PendingRequests>();
  // (No structured bindings in coroutines: this compiler mishandles them.)
  auto started_channel = runtime::oneshot<int>();
  auto start = std::make_shared<StartSignal>(std::move(started_channel.first));
  runtime::OneshotReceiver<int> started_rx = std::move(started_channel.second);
  retire_reader();

  auto state = std::make_shared<ReaderState>();
  state->exit_watch = child->exit_watch();
  ReaderTask task{std::make_unique<runtime::SingleThreadPool>("python-worker-reader"), state};
  using Args = ReaderArgs<ReaderState>;
  auto args = std::make_shared<Args>(Args{std::move(stdout_pipe), pending, start, state, options_.max_query_return_line});
  task.pool->spawn([](std::shared_ptr<Args> a, std::shared_ptr<ReaderState> st) -> awaitable<void> {
    read_worker_output(std::move(*a));
    st->finished = true;
    co_return;
  }(args, state));
  reader_task = std::move(task);

  // The start message, at most start_timeout from now.
  runtime::spawn([](std::shared_ptr<StartSignal> signal, std::chrono::steady_clock::duration d) -> awaitable<void> {
    co_await runtime::sleep_for(d);
    signal->fire(kTimedOut);
  }(start, options_.start_timeout));
  const auto outcome = co_await started_rx.recv();
  if (outcome && *outcome == kTimedOut) {
    // The unconfirmed worker would keep check_connection true while no
    // request can reach it: end it now, so the next request starts anew.
    end_child();
    retire_reader();
    co_return Error::generic("Connection timed out");
  }
  if (!outcome || *outcome != kStarted) co_return Error::generic("Connection failed");
  pending_requests = std::move(pending);
  co_return ok();
}

namespace {

awaitable<std::optional<ReplySender>> take_pending_async(PendingRequests& map, const Uuid& id) {
  auto guard = co_await map.lock();
  auto it = guard->senders.find(id);
  if (it == guard->senders.end()) co_return std::nullopt;
  std::optional<ReplySender> sender(std::move(it->second));
  guard->senders.erase(it);
  co_return sender;
}

awaitable<bool> is_pending(PendingRequests& map, const Uuid& id) {
  auto guard = co_await map.lock();
  co_return guard->senders.contains(id);
}

// The kernel route task. It looks the session up itself, after the
// submitter let the worker go: a kernel start holds the sessions for its
// whole run, and no other request may wait for it behind the worker's lock.
awaitable<void> route_to_kernel(std::shared_ptr<KernelSessions> sessions, std::string session_id, std::string code,
                                std::shared_ptr<PendingRequests> pending, Uuid id) {
  Result<KernelExecute> execute = Error::generic("Client not found. Veltrane error code: 1");
  if (sessions) {
    auto finding = sessions->find(session_id);
    execute = co_await std::move(finding);
  }
  Error failure = Error::code_logic("3");
  if (execute) {
    // Answered meanwhile (the worker ended): nothing to send.
    auto checking = is_pending(*pending, id);
    if (!co_await std::move(checking)) co_return;
    auto running = (*execute)(std::move(code), id.to_string());
    auto sent = co_await std::move(running);
    if (sent) co_return;  // the kernel-reply rule answers it from IOPub
  } else {
    failure = execute.error();
  }
  auto taking = take_pending_async(*pending, id);
  auto sender = co_await std::move(taking);
  if (sender) sender->send(std::move(failure));
}

}  // namespace

awaitable<void> PythonManager::remove_pending(const Uuid& id) {
  auto guard = co_await pending_requests->lock();
  guard->senders.erase(id);
}

awaitable<Result<SubmittedRequest>> PythonManager::run_command(std::optional<std::string> session_id,
                                                               nlohmann::json request, bool pass_globals) {
  const Uuid id = Uuid::new_v4();
  VELTRANE_CO_CHECK(co_await ensure_child_process());
  if (!child || !check_connection() || !child->stdin_pipe().is_open()) co_return Error::connection_lost();

  auto channel = runtime::oneshot<Reply>();
  ReplySender tx = std::move(channel.first);
  ReplyReceiver rx = std::move(channel.second);
  {
    // The worker's output may have ended since the check above.
    auto guard = co_await pending_requests->lock();
    if (guard->closed) co_return Error::connection_lost();
    guard->senders.emplace(id, std::move(tx));
  }
  const std::string line = request_line(id, request);

  if (!session_id) {
    // One complete, blocking write in the submitting task, under the manager's lock.
    auto written = child->stdin_pipe().write_all(line + "\n");
    if (!written) {
      co_await remove_pending(id);
      co_return Error::generic("Could not run command: " + os_error_debug(written.error()));
    }
    co_return SubmittedRequest{id, std::move(rx)};
  }

  std::string code = kernel_code(line, pass_globals);
  log::debug(kTarget, "Running juptyer code: " + mask_secrets_for_log(request, code));
  runtime::spawn(route_to_kernel(kernel_sessions_of(options_), std::move(*session_id), std::move(code),
                                 pending_requests, id));
  co_return SubmittedRequest{id, std::move(rx)};
}

awaitable<Result<SubmittedRequest>> PythonManager::run_command_internal(std::optional<std::string> session_id,
                                                                        const PythonWorkerRequestData& request) {
  nlohmann::json value = to_json_value(request);
  const bool pass_globals = session_id.has_value() && value.is_object() && value.contains("include_globals") &&
                            value["include_globals"].is_boolean() && value["include_globals"].get<bool>();
  co_return co_await run_command(std::move(session_id), std::move(value), pass_globals);
}

// Each builder names its request before awaiting: temporaries inside a
// co_await expression are not safe with this compiler.
awaitable<Result<SubmittedRequest>> PythonManager::duckdb_connect(std::optional<std::string> session_id,
                                                                  std::string conn_id,
                                                                  std::optional<std::string> client_id,
                                                                  bool in_memory, std::optional<std::string> db_path,
                                                                  std::optional<int> threads, bool side_by_side) {
  const PythonWorkerRequestData request{request::Connect{std::move(conn_id), std::move(client_id), in_memory,
                                                         std::move(db_path), threads,
                                                         side_by_side ? std::optional<bool>(true) : std::nullopt}};
  co_return co_await run_command_internal(std::move(session_id), request);
}

awaitable<Result<SubmittedRequest>> PythonManager::duckdb_query_return(
    std::optional<std::string> session_id, std::string conn_id, std::optional<std::string> client_id,
    std::string query, std::vector<std::optional<std::string>> bind_values, request::QueryReturnRows rows) {
  const bool include_globals = session_id.has_value();
  const PythonWorkerRequestData request{request::QueryReturn{std::move(conn_id), std::move(client_id),
                                                             std::move(query), std::move(bind_values),
                                                             include_globals, rows.max_text_bytes,
                                                             rows.held_text_bytes, rows.drop_rows}};
  co_return co_await run_command_internal(std::move(session_id), request);
}

awaitable<Result<SubmittedRequest>> PythonManager::duckdb_query_to_file(
    std::optional<std::string> session_id, std::string conn_id, std::optional<std::string> client_id,
    std::string query, std::vector<std::optional<std::string>> bind_values, std::string outfile) {
  const bool include_globals = session_id.has_value();
  const PythonWorkerRequestData request{request::QueryToFile{std::move(conn_id), std::move(client_id),
                                                             std::move(query), std::move(bind_values),
                                                             std::move(outfile), include_globals}};
  co_return co_await run_command_internal(std::move(session_id), request);
}

awaitable<Result<SubmittedRequest>> PythonManager::duckdb_get_query_cache_type_casts(
    std::vector<QueryCacheTypeCastsColumnInput> columns) {
  const PythonWorkerRequestData request{request::GetQueryCacheTypeCasts{std::move(columns)}};
  co_return co_await run_command_internal(std::nullopt, request);
}

awaitable<Result<SubmittedRequest>> PythonManager::duckdb_disconnect(std::optional<std::string> session_id,
                                                                     std::string conn_id,
                                                                     std::optional<std::string> client_id) {
  const PythonWorkerRequestData request{request::DisconnectClient{std::move(conn_id), std::move(client_id)}};
  co_return co_await run_command_internal(std::move(session_id), request);
}

awaitable<Result<SubmittedRequest>> PythonManager::cancel_task(std::optional<std::string> session_id,
                                                               Uuid request_to_cancel) {
  const PythonWorkerRequestData request{request::CancelTask{request_to_cancel}};
  co_return co_await run_command_internal(std::move(session_id), request);
}

awaitable<Result<SubmittedRequest>> PythonManager::start_kernel_request(std::string python_interpreter_path) {
  const PythonWorkerRequestData request{request::StartKernel{std::move(python_interpreter_path)}};
  co_return co_await run_command_internal(std::nullopt, request);
}

namespace {

// The printed form of the Python string that the kernel's call returned,
// read back as the JSON text it holds.
std::optional<std::string> unquote_python_string(const std::string& printed) {
  if (printed.size() < 2) return std::nullopt;
  if (static_cast<unsigned char>(printed.front()) >= 0x80 || static_cast<unsigned char>(printed.back()) >= 0x80)
    return std::nullopt;
  const std::string inner = printed.substr(1, printed.size() - 2);
  std::string unescaped;
  unescaped.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') {
      unescaped += '\\';
      ++i;
    } else {
      unescaped += inner[i];
    }
  }
  std::string out;
  out.reserve(unescaped.size());
  for (size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '\\' && i + 1 < unescaped.size() && unescaped[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      out += unescaped[i];
    }
  }
  return out;
}

}  // namespace

awaitable<bool> PythonManager::maybe_process_jupyter_response(const KernelIopubMessage& message) {
  if (message.kind == KernelIopubMessage::Kind::Other) co_return false;
  auto id = Uuid::parse(message.parent_msg_id);
  if (!id) co_return false;
  auto taking = take_pending_async(*pending_requests, *id);
  auto sender = co_await std::move(taking);
  if (!sender) co_return false;
  if (message.kind == KernelIopubMessage::Kind::Error) {
    sender->send(Error::code_logic("2"));
    co_return true;
  }
  if (!message.data.is_object() || !message.data.contains("text/plain") || !message.data["text/plain"].is_string()) {
    sender->send(Error::code_logic("1"));
    co_return true;
  }
  const auto text = unquote_python_string(message.data["text/plain"].get<std::string>());
  Result<PythonWorkerResponseIdAndJson> parsed = Error::generic("not a Python string literal");
  if (text) parsed = json::from_str<PythonWorkerResponseIdAndJson>(*text);
  if (!parsed) {
    log::debug(kTarget, "json parse response result error: " + parsed.error().debug());
    sender->send(Error::code_logic("0"));
    co_return true;
  }
  answer(*sender, std::move(parsed->data));
  co_return true;
}

runtime::AsyncMutex<PythonManager>& PYTHON_MANAGER() {
  // Never destroyed: the worker lives until the application ends.
  static auto* instance = new runtime::AsyncMutex<PythonManager>();
  return *instance;
}

awaitable<Result<KernelConfig>> start_kernel(std::string python_interpreter_path) {
  Result<SubmittedRequest> submitted = Error::generic("");
  {
    auto manager = co_await PYTHON_MANAGER().lock();
    submitted = co_await manager->start_kernel_request(std::move(python_interpreter_path));
  }
  if (!submitted) co_return submitted.error();
  co_return co_await kernel_config_of(std::move(*submitted));
}

awaitable<Result<KernelConfig>> kernel_config_of(SubmittedRequest submitted) {
  auto reply = co_await submitted.receiver.recv();
  if (!reply) co_return Error::generic("Could not start Python kernel");
  if (!*reply) co_return reply->error();
  auto data = reply_data(std::move(reply->value()));
  if (!data || !std::holds_alternative<response::StartKernel>(data->value)) {
    log::debug(kTarget, std::string("Expected StartKernel message, got ") +
                            (data ? debug(*data) : data.error().debug()));
    co_return Error::generic("Received unexpected message");
  }
  co_return std::get<response::StartKernel>(data->value).config;
}

}  // namespace veltrane::python_manager
