#include "database/chdb_client.hpp"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/debug_string.hpp"
#include "core/log/logger.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"

// Calls awaited here are made into named awaitables first: g++ 12 destroys
// converted temporaries of a co_await operand twice.

namespace veltrane::database {

namespace {

constexpr const char* kTarget = "veltrane::database::chdb_client";
constexpr std::chrono::milliseconds kCloseGrace{2000};
// The answer of a request whose reply never came: the worker's output ended.
constexpr const char* kNoResponse = "Did not receive response from chdb";

using StartSignal = runtime::OneshotSender<std::optional<chdb_lib::Error>>;

// The database folders our workers have open, by canonical path, each until
// its worker has ended.
class FolderWorkers {
 public:
  void add(const std::string& folder, std::shared_ptr<ChdbWorkerStatus> status) {
    std::lock_guard lock(m_);
    by_folder_.insert_or_assign(folder, std::move(status));
  }
  bool held(const std::string& folder) {
    std::lock_guard lock(m_);
    auto it = by_folder_.find(folder);
    if (it == by_folder_.end()) return false;
    if (!it->second->exited()) return true;
    by_folder_.erase(it);
    return false;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<ChdbWorkerStatus>> by_folder_;
};

FolderWorkers& folder_workers() {
  static FolderWorkers all;
  return all;
}

std::string folder_key(const std::string& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

// Without one, the worker's exit is seen by its output's end alone.
process::Fd exit_fd_of(const process::Child& child) {
  auto fd = child.exit_fd();
  return fd ? std::move(*fd) : process::Fd();
}

// One reply for a request: its data or the worker's error. A request with
// an output sink gets its bytes through the sink, then an empty QueryReturn
// or the sink's failure.
void deliver(ChdbClient::PendingReply entry, chdb_lib::ChdbWorkerResponse reply) {
  if (auto* e = std::get_if<chdb_lib::Error>(&reply.data)) {
    entry.slot.send(Error(std::move(*e)));
    return;
  }
  auto& data = std::get<chdb_lib::ChdbWorkerResponseData>(reply.data);
  auto* q = std::get_if<chdb_lib::response::QueryReturn>(&data);
  if (!entry.output || q == nullptr) {
    entry.slot.send(std::move(data));
    return;
  }
  if (q->output) {
    const std::string_view bytes(reinterpret_cast<const char*>(q->output->data()), q->output->size());
    auto fed = entry.output->on_bytes(bytes);
    if (fed) fed = entry.output->on_end();
    if (!fed) {
      entry.slot.send(std::move(fed).error());
      return;
    }
  }
  entry.slot.send(chdb_lib::ChdbWorkerResponseData(chdb_lib::response::QueryReturn{}));
}

// Walks the frames at the start of `data` until they end, each frame's bytes
// to `on_bytes`. Gives the bytes they used, and the error of a text that is
// no frame (where the walk stopped).
struct FramesWalked {
  size_t used = 0;
  std::optional<Error> error;
};
template <class OnBytes>
FramesWalked walk_frames(chdb_lib::OutputFramesReader& frames, std::string_view data, OnBytes&& on_bytes) {
  FramesWalked walked;
  while (walked.used < data.size() && !frames.ended()) {
    auto step = frames.next(data.substr(walked.used));
    if (!step) {
      walked.error = std::move(step).error();
      break;
    }
    walked.used += step->used;
    if (!step->bytes.empty()) on_bytes(step->bytes);
  }
  return walked;
}

// A reply line that carries a query's output, its bytes decoded as they are
// read: handed to the request's sink, or kept for a request without one
// (which spares the JSON reader the long list of byte values). A QueryChunks
// reply's frames go to the sink as they lie in the reads.
struct StreamedReply {
  std::string id;
  ChdbClient::PendingReply entry;
  chdb_lib::OutputBytesReader bytes;
  std::string decoded;  // with a sink the last piece, else all so far
  std::optional<Error> failure;  // the sink's or the line's; the rest is dropped
  std::optional<chdb_lib::OutputFramesReader> frames;  // a QueryChunks reply's
  bool broken = false;  // its frames did not read

  void take(std::string_view text) {
    if (failure) return;
    if (frames) {
      auto read = frames->read_rest(text);
      if (!read) failure = read.error();
      return;
    }
    if (given_up()) {
      decoded.clear();
      return;
    }
    if (entry.output) decoded.clear();
    auto read = bytes.read(text, decoded);
    if (!read) {
      failure = read.error();
      return;
    }
    if (!entry.output || decoded.empty()) return;
    feed(decoded);
  }
  void feed(std::string_view output) {
    auto fed = entry.output->on_bytes(output);
    if (!fed) failure = std::move(fed).error();
  }
  // The request was given up (cancelled, and not waited for any longer):
  // the rest passes unread, and its sink, fed no more, is let go.
  bool given_up() {
    if (!entry.slot.is_closed()) return false;
    failure = Error::operation_cancelled_by_user();
    entry.output.reset();
    return true;
  }
  // The output comes in the chunk format the request offered, in frames.
  void use_chunk_format() {
    frames.emplace();
    if (!entry.output) {
      failure = Error::generic("Unexpected reply from chdb: output in a format not asked for");
      return;
    }
    auto taken = entry.output->on_chunk_format();
    if (!taken) failure = std::move(taken).error();
  }
  // The frames still go on: the bytes read are theirs, line feeds included
  // (after a sink's failure too: the rest is walked, not fed).
  bool in_frames() const { return frames && !frames->ended() && !broken; }
  // Takes frames from the start of `data`; gives how many bytes they used.
  size_t take_frames(std::string_view data) {
    if (!in_frames()) return 0;
    if (!failure) given_up();
    auto walked = walk_frames(*frames, data, [&](std::string_view bytes) {
      if (!failure) feed(bytes);
    });
    if (walked.error) {
      if (!failure) failure = std::move(walked.error);
      broken = true;
    }
    return walked.used;
  }
  // The line has ended: the query's answer is its end's (a query that
  // failed partway ends its line with its error) or ours.
  void end() {
    if (!failure) {
      auto outcome = frames ? frames->outcome() : bytes.outcome();
      if (!outcome) {
        failure = std::move(outcome).error();
      } else if (*outcome) {
        failure = Error(std::move(**outcome));
      }
    }
    if (!failure && entry.output && !given_up()) {
      auto ended = entry.output->on_end();
      if (!ended) failure = std::move(ended).error();
    }
    // The answer's task goes on here, as for a whole line: the reader has
    // nothing else to do until its next read. A select's task finishes a
    // small result here at once; a larger one's finish waits off the run
    // time's threads.
    runtime::ResumeInline now;
    if (failure) {
      entry.slot.send(std::move(*failure));
    } else if (entry.output) {
      entry.slot.send(chdb_lib::ChdbWorkerResponseData(chdb_lib::response::QueryReturn{}));
    } else {
      entry.slot.send(chdb_lib::ChdbWorkerResponseData(
          chdb_lib::response::QueryReturn{chdb_lib::Bytes(decoded.begin(), decoded.end())}));
    }
  }
};

Result<chdb_lib::ChdbWorkerResponse> parse_reply(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return chdb_lib::parse_response(line);
}

// The read loop over the worker's output, on the client's reader thread,
// which it blocks: the start reply goes to the start signal, every other
// reply to the request waiting under its id. A query's output is decoded
// chunk by chunk as it arrives, into the request's sink or kept for its
// answer. At the end of output every request still waiting, one whose reply
// had begun included, is answered kNoResponse, and every later one
// "connection lost".
void read_replies(process::PipeReader out, StartSignal started, std::shared_ptr<ChdbClient::Pending> pending) {
  std::optional<StartSignal> start(std::move(started));
  // A reply read whole: the query that did not give way to its cancel has
  // ended, and the worker takes requests again.
  const auto finished = [](ChdbClient::Waiting& waiting, const std::string& id) {
    if (waiting.still_running == id) waiting.still_running.reset();
    if (waiting.streaming == id) waiting.streaming.reset();
  };
  const auto take_entry = [&](const std::string& id) -> std::optional<ChdbClient::PendingReply> {
    auto guard = pending->blocking_lock();
    finished(*guard, id);
    auto it = guard->replies.find(id);
    if (it == guard->replies.end()) return std::nullopt;
    ChdbClient::PendingReply entry = std::move(it->second);
    guard->replies.erase(it);
    return entry;
  };
  const auto deliver_line = [&](Result<chdb_lib::ChdbWorkerResponse> reply) {
    if (!reply) return;  // a line that is no reply
    if (const auto* data = std::get_if<chdb_lib::ChdbWorkerResponseData>(&reply->data)) {
      if (const auto* s = std::get_if<chdb_lib::response::WorkerStarted>(data)) {
        if (start) {
          start->send(s->error);
          start.reset();
        }
        return;
      }
    }
    if (auto entry = take_entry(reply->id)) {
      // The reader has nothing else to do until its next read: the waiting
      // task goes on here, without a hand-over to another thread.
      runtime::ResumeInline now;
      deliver(std::move(*entry), std::move(*reply));
    }
  };
  std::vector<char> buf(1024 * 1024);  // as much as the worker's pipe holds
  std::string line;               // the line being read, while not streamed
  bool looked = false;            // its start has been looked at
  bool skipping = false;          // an output nobody waits for (a cancelled query's)
  std::optional<StreamedReply> current;
  std::optional<chdb_lib::OutputFramesReader> passed;  // the frames of an output nobody waits for
  const auto in_passed = [&] { return passed && !passed->ended(); };
  // Passes over frames at the start of `data`; gives how many bytes they used.
  const auto pass_frames = [&](std::string_view data) -> size_t {
    if (!in_passed()) return 0;
    const auto walked = walk_frames(*passed, data, [](std::string_view) {});
    if (walked.error) passed.reset();
    return walked.used;
  };
  // Looks at the start of a line: a query's output is decoded as it arrives
  // for its waiting request, or passed over unread when none waits.
  const auto look = [&] {
    looked = true;
    auto id = chdb_lib::output_reply_id(line);
    if (!id) return;
    auto guard = pending->blocking_lock();
    auto it = guard->replies.find(*id);
    if (it == guard->replies.end()) {
      skipping = true;
      // Its frames are walked, so that none of their bytes is read as a line.
      if (chdb_lib::output_reply_in_chunks(line)) {
        passed.emplace();
        pass_frames(std::string_view(line).substr(chdb_lib::kOutputReplyStart));
      }
    } else {
      current.emplace(StreamedReply{*id, std::move(it->second), {}, {}, {}, {}, false});
      guard->replies.erase(it);
      guard->streaming = *id;
      guard.unlock();
      const std::string_view rest = std::string_view(line).substr(chdb_lib::kOutputReplyStart);
      if (chdb_lib::output_reply_in_chunks(line)) {
        current->use_chunk_format();
        current->take_frames(rest);
      } else {
        current->take(rest);
      }
    }
    line.clear();
  };

  for (;;) {
    auto n = out.read(buf.data(), buf.size());
    if (!n || *n == 0) break;  // a failed read ends the stream as its end does
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      if (current && current->in_frames()) {
        chunk.remove_prefix(current->take_frames(chunk));
        continue;
      }
      if (in_passed()) {
        chunk.remove_prefix(pass_frames(chunk));
        continue;
      }
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      chunk = lf == std::string_view::npos ? std::string_view() : chunk.substr(lf + 1);
      const bool line_ends = lf != std::string_view::npos;
      if (current) {
        current->take(part);
      } else if (!skipping) {
        line.append(part);
        if (!looked && line.size() >= chdb_lib::kOutputReplyStart) look();
      }
      // A line feed here belongs to the frames the look found.
      if (current && current->in_frames()) {
        if (line_ends) current->take_frames("\n");
        continue;
      }
      if (in_passed()) {
        if (line_ends) pass_frames("\n");
        continue;
      }
      if (!line_ends) continue;
      if (current) {
        finished(*pending->blocking_lock(), current->id);
        current->end();
        current.reset();
      } else if (!skipping && !line.empty()) {
        // Errors and the other short replies; the empty line before each
        // reply is passed over.
        deliver_line(parse_reply(line));
      }
      line.clear();
      looked = false;
      skipping = false;
      passed.reset();
    }
  }
  if (current) {
    if (!current->failure) current->failure = Error::generic(kNoResponse);
    current->end();
  }
  start.reset();
  auto guard = pending->blocking_lock();
  guard->closed = true;
  log::info(kTarget, "The chDB worker ended; " + std::to_string(guard->replies.size()) + " requests were waiting");
  guard->replies.clear();
}

}  // namespace

ChdbClient::ChdbClient(process::Child child, std::shared_ptr<Pending> pending, bool in_memory)
    : child_(std::move(child)),
      pending_(std::move(pending)),
      status_(std::make_shared<ChdbWorkerStatus>(pending_, exit_fd_of(*child_))),
      in_memory_(in_memory) {}

ChdbClient::ChdbClient(ChdbClient&& o) noexcept
    : child_(std::exchange(o.child_, std::nullopt)),
      pending_(std::move(o.pending_)),
      status_(std::move(o.status_)),
      in_memory_(o.in_memory_) {}

ChdbClient& ChdbClient::operator=(ChdbClient&& o) noexcept {
  if (this != &o) {
    close();
    child_ = std::exchange(o.child_, std::nullopt);
    pending_ = std::move(o.pending_);
    status_ = std::move(o.status_);
    in_memory_ = o.in_memory_;
  }
  return *this;
}

ChdbClient::~ChdbClient() { close(); }

void ChdbClient::close() {
  if (!child_) return;
  log::debug(kTarget, "Dropping chdb_client");
  std::optional<process::Child> child = std::exchange(child_, std::nullopt);
  if (status_) status_->closed();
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

  // A folder still open in a worker of a closed client is waited for.
  const std::optional<std::string> folder = path ? std::optional<std::string>(folder_key(*path)) : std::nullopt;
  if (folder) {
    const auto until = std::chrono::steady_clock::now() + options.folder_wait;
    while (folder_workers().held(*folder)) {
      if (token.is_cancelled()) co_return Error::operation_cancelled_by_user();
      if (std::chrono::steady_clock::now() >= until) co_return Error::generic(kChdbFolderInUse + *folder);
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
    }
  }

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
  log::info(kTarget, "Starting a chDB worker");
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
  // The reader has a thread of its own, so that a reply wakes that thread
  // alone and the waiting task goes on there, with no hand-over through the
  // run time's pool; it ends when the worker's output does.
  try {
    std::thread([out = std::move(out), started = std::move(started_tx), pending]() mutable {
      ::pthread_setname_np(::pthread_self(), "chdb-replies");
      read_replies(std::move(out), std::move(started), std::move(pending));
    }).detach();
  } catch (const std::system_error& e) {
    co_return failed(Error::generic(std::string("Could not start the chDB reply reader: ") + e.what()));
  }

  // The wait ends at the start reply, at the time limit or when `token` fires.
  runtime::CancellationToken give_up;
  runtime::spawn(runtime::fire_after(options.start_wait, give_up));
  const uint64_t forward = token.on_cancel([give_up] { give_up.cancel(); });
  auto waiting = started_rx.recv_unless(give_up);
  auto started = co_await std::move(waiting);
  token.remove_callback(forward);
  if (!started) {
    co_return failed(token.is_cancelled() ? Error::operation_cancelled_by_user()
                                          : Error::generic("Connection timed out"));
  }
  if (!*started) co_return failed(Error::generic("Connection failed"));
  if (const auto& failure = **started) co_return failed(Error(*failure));

  ChdbClient client(std::move(child), std::move(pending), in_memory);
  if (folder) folder_workers().add(*folder, client.status_);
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
  return send_request(std::move(data), nullptr);
}

Result<std::pair<std::string, ChdbClient::ReplyReceiver>> ChdbClient::send_request(
    chdb_lib::ChdbWorkerRequestData data, std::shared_ptr<ChdbOutputSink> output) {
  const chdb_lib::ChdbWorkerRequest request{chdb_lib::new_request_id(), std::move(data)};
  // A worker that has exited is seen without asking for its exit: its input
  // refuses the write, or its ended output has closed the waiting requests.
  if (!child_ || !child_->stdin_pipe().is_open()) return Error::connection_lost();

  auto [tx, rx] = runtime::oneshot<Reply>();
  std::string line = chdb_lib::to_json(request);
  line.push_back('\n');
  // The entry exists before its reply can be read. The lock is not held
  // through the write: the reader needs it for every reply, and a long line
  // fills the pipe until the worker reads on, which it does only once the
  // reply it is writing has been read. Lines never interleave: only the
  // holder of the client writes.
  {
    auto guard = pending_->blocking_lock();
    // A worker whose output ended between the check above and here.
    if (guard->closed) return Error::connection_lost();
    if (guard->still_running) return Error::generic(kChdbCancelledStatementRuns);
    guard->replies.emplace(request.id, PendingReply{std::move(tx), std::move(output)});
  }
  if (auto written = child_->stdin_pipe().write_all(line); !written) {
    pending_->blocking_lock()->replies.erase(request.id);
    const auto* io = written.error().get_if<IoError>();
    if (io && io->kind() == IoErrorKind::BrokenPipe) return Error::connection_lost();
    return Error::generic("Could not run command: " + os_error_debug(written.error()));
  }
  return std::make_pair(request.id, std::move(rx));
}

runtime::awaitable<Result<chdb_lib::response::QueryReturn>> ChdbClient::query_reply(
    std::string query, std::string format, bool multiquery, std::shared_ptr<ChdbOutputSink> output,
    runtime::CancellationToken token) {
  // A query whose operation was cancelled before it started never runs.
  if (token.is_cancelled()) co_return Error::operation_cancelled_by_user();
  // Output handed to a sink may come in the engine's chunks, each taken as
  // it arrives; a plain query's output is one whole.
  const std::optional<bool> in_chunks = output ? std::optional<bool>(true) : std::nullopt;
  std::optional<std::string> chunk_format = output ? output->chunk_format() : std::nullopt;
  auto sent = send_request(chdb_lib::request::QueryReturn{std::move(query), std::move(format), multiquery, in_chunks,
                                                          std::move(chunk_format)},
                           output);
  if (!sent) co_return sent.error();
  auto [id, rx] = std::move(*sent);
  // While the worker runs the query.
  if (output) output->on_sent();

  auto waiting = rx.recv_unless(token);
  auto reply = co_await std::move(waiting);
  const bool cancelled = !reply;
  if (cancelled) {
    // The worker stops the query in the engine and then answers it: with
    // an error once it stopped, with its result when it had ended first,
    // which is then the answer (a statement that went on to commit is never
    // reported as cancelled). The Cancel's own reply is dropped.
    auto cancel = run_command(chdb_lib::request::Cancel{id});
    if (!cancel) co_return cancel.error();
    // The engine cannot stop a statement that waits in the system: it is
    // waited for only so long, and the connection is busy until it ends.
    runtime::CancellationToken waited;
    runtime::spawn(runtime::fire_after(kCancelledStatementWait, waited));
    auto answering = rx.recv_unless(waited);
    auto answered = co_await std::move(answering);
    if (!answered) {
      if (abandon(id)) co_return Error::generic(kChdbCancelledStatementRuns);
      // Its reply has been read, and its answer is on the way.
      auto rest = rx.recv();
      answered.emplace(co_await std::move(rest));
    }
    reply.emplace(std::move(*answered));
  }
  // The reader drops a waiting request only when the worker's output ends.
  if (!*reply) co_return Error::generic(kNoResponse);
  Reply& r = **reply;
  if (!r) {
    // A statement stopped partway that may have written keeps the worker's
    // word for it.
    const bool wrote = r.error().display() == chdb_lib::kStoppedAfterWriting;
    co_return cancelled && !wrote ? Error::operation_cancelled_by_user() : r.error();
  }
  if (auto* q = std::get_if<chdb_lib::response::QueryReturn>(&*r)) co_return std::move(*q);
  co_return Error::generic("Received unexpected message");
}

bool ChdbClient::abandon(const std::string& id) {
  auto guard = pending_->blocking_lock();
  if (guard->closed) return false;
  auto it = guard->replies.find(id);
  if (it != guard->replies.end()) {
    // Its output, when it comes, is passed over unread.
    it->second.output = nullptr;
  } else if (guard->streaming != id) {
    return false;
  }
  // A reply under way goes on unread once our end of its slot is gone (see
  // StreamedReply::given_up).
  guard->still_running = id;
  return true;
}

runtime::awaitable<Result<std::optional<chdb_lib::Bytes>>> ChdbClient::run_query(std::string query,
                                                                                std::string format, bool multiquery,
                                                                                runtime::CancellationToken token) {
  auto querying = query_reply(std::move(query), std::move(format), multiquery, nullptr, std::move(token));
  VELTRANE_CO_TRY(reply, co_await std::move(querying));
  co_return std::move(reply.output);
}

runtime::awaitable<Result<void>> ChdbClient::run_query_into(std::string query, std::string format, bool multiquery,
                                                            std::shared_ptr<ChdbOutputSink> output,
                                                            runtime::CancellationToken token) {
  auto querying = query_reply(std::move(query), std::move(format), multiquery, std::move(output), std::move(token));
  VELTRANE_CO_CHECK(co_await std::move(querying));
  co_return ok();
}

namespace {

// A script's output, which nobody reads: dropped as it comes, in the
// worker's chunks, so that neither side holds it whole.
class DroppedOutput final : public ChdbOutputSink {
 public:
  Result<void> on_bytes(std::string_view) override { return ok(); }
  Result<void> on_end() override { return ok(); }
};

}  // namespace

runtime::awaitable<Result<void>> ChdbClient::execute_batch(std::string statements, runtime::CancellationToken token) {
  auto running = run_query_into(std::move(statements), "Native", true, std::make_shared<DroppedOutput>(),
                                std::move(token));
  co_return co_await std::move(running);
}

runtime::awaitable<Result<void>> ChdbClient::set_named_collections(std::string named_collections_xml) {
  auto sent = run_command(chdb_lib::request::SetNamedCollections{std::move(named_collections_xml)});
  if (!sent) co_return sent.error();
  auto reply = co_await sent->second.recv();
  if (!reply) co_return Error::generic(kNoResponse);
  if (!*reply) co_return reply->error();
  if (!std::holds_alternative<chdb_lib::response::SetNamedCollectionsSuccess>(**reply)) {
    co_return Error::generic("Received unexpected message");
  }
  co_return ok();
}

bool ChdbClient::check_connection() const { return child_ && status_->running(); }

bool ChdbWorkerStatus::exited() const {
  if (!exit_.valid()) return pending_->blocking_lock()->closed;
  pollfd p{exit_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool ChdbWorkerStatus::running() const {
  if (closed_) return false;
  // Output that ended means a worker lost, even before its exit is seen.
  if (pending_->blocking_lock()->closed) return false;
  if (!exit_.valid()) return true;
  pollfd p{exit_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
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
