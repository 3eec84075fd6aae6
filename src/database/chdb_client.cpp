#include "database/chdb_client.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "core/debug_string.hpp"
#include "core/log/logger.hpp"
#include "core/paths.hpp"
#include "core/process/pipe.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"

// Calls awaited here are made into named awaitables first: g++ 12 destroys
// converted temporaries of a co_await operand twice.

namespace veltrane::database {

namespace {

constexpr const char* kTarget = "veltrane::database::chdb_client";
constexpr std::chrono::milliseconds kCloseGrace{2000};

using StartSignal = runtime::OneshotSender<std::optional<chdb_lib::Error>>;

// The OS error of a failed spawn or write, in its debug form.
std::string os_error_debug(const Error& e) {
  if (const auto* io = e.get_if<IoError>()) return io->debug();
  return e.debug();
}

template <class T>
runtime::awaitable<std::optional<T>> receive(runtime::OneshotReceiver<T> rx) {
  co_return co_await rx.recv();
}

runtime::awaitable<void> fire_after(runtime::CancellationToken token, std::chrono::milliseconds wait) {
  co_await runtime::sleep_for(wait);
  token.cancel();
}

// Blocking loop over the worker's output, on a thread of its own: the start
// reply goes to the start signal, every other reply to the request waiting
// under its id. At the end of output every request still waiting, and every
// later one, is answered "connection lost".
void read_replies(process::PipeReader out, StartSignal started, std::shared_ptr<ChdbClient::Pending> pending) {
  std::optional<StartSignal> start(std::move(started));
  process::LineReader lines(out);
  for (;;) {
    auto line = lines.next_line();
    if (!line || !*line) break;  // a failed read ends the stream as its end does
    auto reply = chdb_lib::parse_response(**line);
    if (!reply) continue;  // the empty line before each reply among others
    if (const auto* data = std::get_if<chdb_lib::ChdbWorkerResponseData>(&reply->data)) {
      if (const auto* s = std::get_if<chdb_lib::response::WorkerStarted>(data)) {
        if (start) {
          start->send(s->error);
          start.reset();
        }
        continue;
      }
    }
    std::optional<runtime::OneshotSender<ChdbClient::Reply>> slot;
    {
      auto guard = pending->blocking_lock();
      if (auto it = guard->replies.find(reply->id); it != guard->replies.end()) {
        slot.emplace(std::move(it->second));
        guard->replies.erase(it);
      }
    }
    if (!slot) continue;
    if (auto* e = std::get_if<chdb_lib::Error>(&reply->data)) {
      slot->send(Error(std::move(*e)));
    } else {
      slot->send(std::move(std::get<chdb_lib::ChdbWorkerResponseData>(reply->data)));
    }
  }
  start.reset();
  auto guard = pending->blocking_lock();
  guard->closed = true;
  guard->replies.clear();
}

}  // namespace

ChdbClient::ChdbClient(ChdbClient&& o) noexcept
    : child_(std::exchange(o.child_, std::nullopt)), pending_(std::move(o.pending_)), in_memory_(o.in_memory_) {}

ChdbClient& ChdbClient::operator=(ChdbClient&& o) noexcept {
  if (this != &o) {
    close();
    child_ = std::exchange(o.child_, std::nullopt);
    pending_ = std::move(o.pending_);
    in_memory_ = o.in_memory_;
  }
  return *this;
}

ChdbClient::~ChdbClient() { close(); }

void ChdbClient::close() {
  if (!child_) return;
  log::debug(kTarget, "Dropping chdb_client");
  std::optional<process::Child> child = std::exchange(child_, std::nullopt);
  if (in_memory_) {
    // At the end of its input the worker closes the engine, which removes
    // the scratch directory it keeps in the temporary directory; one still
    // busy with a query after the grace period is killed. Not waited for.
    child->release(kCloseGrace);
    return;
  }
  // A database directory is free again at once, for the next worker on it.
  (void)child->kill();
  // Releasing the handle closes our pipe ends; the process is reaped in the
  // background, not waited for.
}

std::optional<pid_t> ChdbClient::worker_pid() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

runtime::awaitable<Result<ChdbClient>> ChdbClient::start(std::optional<std::string> path, bool in_memory,
                                                         std::optional<std::string> named_collections,
                                                         StartOptions options, runtime::CancellationToken token) {
  if (path.has_value() == in_memory) {
    co_return Error::generic("chdb: Must define path or in_memory but not both. Got path: " + debug_optional(path) +
                             ", in_memory: " + (in_memory ? "true" : "false"));
  }
  const std::string document = named_collections.value_or(kDefaultNamedCollections);

  std::string program;
  if (options.program) {
    program = *options.program;
  } else {
    auto resolved = relative_command_path("kestrun");
    if (!resolved) co_return resolved.error();
    program = *resolved;
  }

  process::Command cmd(program);
  if (path) {
    cmd.env("db_path", *path);
  } else {
    cmd.env("in_memory", "true");
  }
  // The real document follows over the pipe: environments are readable by
  // more than the worker and get copied into crash reports.
  cmd.env("named_collections", kDefaultNamedCollections);
  cmd.set_stdin(process::Stdio::Piped).set_stdout(process::Stdio::Piped).set_stderr(process::Stdio::Inherit);
  auto spawned = cmd.spawn();
  if (!spawned) co_return Error::generic("Could not connect to chdb: " + os_error_debug(spawned.error()));
  process::Child child = std::move(*spawned);
  // A worker whose start failed or was given up is killed at once, so no
  // failed or cancelled start leaves a process behind.
  auto failed = [&child](Error e) {
    (void)child.kill();
    return e;
  };

  auto pending = std::make_shared<Pending>();
  auto [started_tx, started_rx] = runtime::oneshot<std::optional<chdb_lib::Error>>();
  process::PipeReader out = child.take_stdout();
  if (!out.is_open()) co_return failed(Error::generic("Failed to open stdout"));
  try {
    std::thread(read_replies, std::move(out), std::move(started_tx), pending).detach();
  } catch (const std::system_error& e) {
    co_return failed(Error::generic(std::string("Could not start the chdb reader: ") + e.what()));
  }

  // The wait ends at the start reply, at the time limit or when `token` fires.
  runtime::CancellationToken give_up;
  runtime::spawn(fire_after(give_up, options.start_wait));
  const uint64_t forward = token.on_cancel([give_up] { give_up.cancel(); });
  auto waiting = runtime::race(receive(std::move(started_rx)), give_up);
  auto started = co_await std::move(waiting);
  token.remove_callback(forward);
  if (!started) {
    co_return failed(token.is_cancelled() ? Error::operation_cancelled_by_user()
                                          : Error::generic("Connection timed out"));
  }
  if (!*started) co_return failed(Error::generic("Connection failed"));
  if (const auto& failure = **started) co_return failed(Error(*failure));

  ChdbClient client(std::move(child), std::move(pending), in_memory);
  if (document != kDefaultNamedCollections) {
    auto setting = client.set_named_collections(document);
    auto set = co_await std::move(setting);
    if (!set) co_return set.error();  // the client's release kills the worker
  }
  co_return client;
}

runtime::awaitable<Result<ChdbClient>> ChdbClient::connect(std::string db_path,
                                                           std::optional<std::string> named_collections,
                                                           runtime::CancellationToken token, StartOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(db_path, ec);
  if (ec) co_return Error::io_errno(ec.value());
  if (!std::filesystem::is_directory(db_path, ec)) co_return Error::io_errno(ENOTDIR);

  auto starting = start(db_path, false, std::move(named_collections), std::move(options), token);
  auto client = co_await std::move(starting);
  if (!client) co_return client.error();
  auto setting_up = client->execute_batch(kSetupStatements, std::move(token));
  auto setup = co_await std::move(setting_up);
  if (!setup) {
    client->close();
    co_return Error::generic("Failed to setup database: " + setup.error().display());
  }
  co_return std::move(*client);
}

Result<std::pair<std::string, ChdbClient::ReplyReceiver>> ChdbClient::run_command(
    chdb_lib::ChdbWorkerRequestData data) {
  const chdb_lib::ChdbWorkerRequest request{chdb_lib::new_request_id(), std::move(data)};
  if (!child_ || !child_->stdin_pipe().is_open()) return Error::connection_lost();
  if (auto status = child_->try_wait(); status && status->has_value()) return Error::connection_lost();

  auto [tx, rx] = runtime::oneshot<Reply>();
  const std::string line = chdb_lib::to_json(request) + "\n";
  // Held through the write: the entry exists before its reply can be read,
  // and two lines never interleave on the pipe.
  auto guard = pending_->blocking_lock();
  // A worker whose output ended between the check above and here.
  if (guard->closed) return Error::connection_lost();
  guard->replies.emplace(request.id, std::move(tx));
  if (auto written = child_->stdin_pipe().write_all(line); !written) {
    guard->replies.erase(request.id);
    guard.unlock();
    const auto* io = written.error().get_if<IoError>();
    if (io && io->kind() == IoErrorKind::BrokenPipe) return Error::connection_lost();
    return Error::generic("Could not run command: " + os_error_debug(written.error()));
  }
  guard.unlock();
  return std::make_pair(request.id, std::move(rx));
}

runtime::awaitable<Result<std::optional<chdb_lib::Bytes>>> ChdbClient::run_query(std::string query,
                                                                                std::string format, bool multiquery,
                                                                                runtime::CancellationToken token) {
  // A query whose operation was cancelled before it started never runs.
  if (token.is_cancelled()) co_return Error::operation_cancelled_by_user();
  auto sent = run_command(chdb_lib::request::QueryReturn{std::move(query), std::move(format), multiquery});
  if (!sent) co_return sent.error();
  auto [id, rx] = std::move(*sent);

  auto waiting = runtime::race(receive(std::move(rx)), token);
  auto reply = co_await std::move(waiting);
  if (!reply) {
    // The worker finishes the query anyway; its reply and the Cancel's are
    // dropped by the reader.
    auto cancel = run_command(chdb_lib::request::Cancel{id});
    if (!cancel) co_return cancel.error();
    co_return Error::operation_cancelled_by_user();
  }
  // The reader drops a waiting request only when the worker's output ends.
  if (!*reply) co_return Error::connection_lost();
  Reply& r = **reply;
  if (!r) co_return r.error();
  if (auto* q = std::get_if<chdb_lib::response::QueryReturn>(&*r)) co_return std::move(q->output);
  co_return Error::generic("Received unexpected message");
}

runtime::awaitable<Result<void>> ChdbClient::execute_batch(std::string statements, runtime::CancellationToken token) {
  auto running = run_query(std::move(statements), "Native", true, std::move(token));
  auto out = co_await std::move(running);
  if (!out) co_return out.error();
  co_return ok();
}

runtime::awaitable<Result<void>> ChdbClient::set_named_collections(std::string named_collections_xml) {
  auto sent = run_command(chdb_lib::request::SetNamedCollections{std::move(named_collections_xml)});
  if (!sent) co_return sent.error();
  auto reply = co_await sent->second.recv();
  if (!reply) co_return Error::connection_lost();
  if (!*reply) co_return reply->error();
  if (!std::holds_alternative<chdb_lib::response::SetNamedCollectionsSuccess>(**reply)) {
    co_return Error::generic("Received unexpected message");
  }
  co_return ok();
}

bool ChdbClient::check_connection() {
  if (!child_) return false;
  // Output that ended means a worker lost, even before its exit can be reaped.
  if (pending_->blocking_lock()->closed) return false;
  auto status = child_->try_wait();
  if (!status) return true;
  return !status->has_value();
}

runtime::awaitable<Result<void>> set_named_collections(ChdbHandle client, std::string named_collections_xml) {
  auto locking = client->lock();
  auto guard = co_await std::move(locking);
  auto setting = guard->set_named_collections(std::move(named_collections_xml));
  co_return co_await std::move(setting);
}

Result<std::vector<ColumnInfo>> column_infos_from_clickhouse_meta(const nlohmann::json& meta) {
  const auto refuse = [] { return Error::generic("Unexpected column metadata from chdb"); };
  if (!meta.is_array()) return refuse();
  std::vector<ColumnInfo> columns;
  columns.reserve(meta.size());
  for (const auto& col : meta) {
    if (!col.is_object()) return refuse();
    auto name = col.find("name");
    auto type = col.find("type");
    if (name == col.end() || type == col.end() || !name->is_string() || !type->is_string()) return refuse();
    columns.push_back(ColumnInfo{name->get<std::string>(), type->get<std::string>(), std::nullopt, false});
  }
  return columns;
}

}  // namespace veltrane::database
