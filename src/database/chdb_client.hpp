// `ChdbClient`: the application's client of one chDB database. Every client
// runs its own `kestrun` worker as a child process, writes one request line
// per operation to its standard input and reads the replies on a thread of
// its own, handing each to the waiting request by id (a reply resumes its
// waiter on that thread, which has nothing else to do until its next read:
// a small select's command ends there). Dropping the
// client kills the worker; an in-memory one is first let close its engine.
//
// The named-collections document holds secrets, so it never goes into the
// worker's environment: the worker starts with the empty document and gets
// the real one as its first request, over the pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chdb_lib/lib.hpp"
#include "core/process/child.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/oneshot.hpp"
#include "database/cancelled_statement.hpp"
#include "database/column_info.hpp"

namespace veltrane::database {

// Where the worker program is and how long its start may take; the
// defaults are `kestrun` beside the executable and 30 seconds. `folder_wait`:
// how long a start on a database folder waits for another worker of ours
// that still has it open (see ChdbClient::start).
struct ChdbStartOptions {
  std::optional<std::string> program;
  std::chrono::milliseconds start_wait{30000};
  std::chrono::milliseconds folder_wait{5000};
};

// Takes a query's output as it arrives from the worker (see
// ChdbClient::run_query_into), one read's worth at a time on a run-time
// thread: each call does that piece's work and returns.
class ChdbOutputSink {
 public:
  virtual ~ChdbOutputSink() = default;
  // The next output bytes, in order. An error stops the feeding: the rest of
  // the reply is read and dropped, and the query fails with that error.
  virtual Result<void> on_bytes(std::string_view bytes) = 0;
  // All output has arrived (never called when the engine gave none).
  virtual Result<void> on_end() = 0;
  // The query has been written to the worker; its output follows later.
  // Called on the querying task, before any output.
  virtual void on_sent() {}
  // A format this sink also takes a streamed select's output in, offered to
  // the worker (the request's chunk format); none: only the query's own.
  virtual std::optional<std::string> chunk_format() const { return std::nullopt; }
  // The output that follows is in the chunk format; called before its
  // bytes.
  virtual Result<void> on_chunk_format() {
    return Error::generic("Unexpected reply from chdb: output in a format not asked for");
  }
};

class ChdbWorkerStatus;

class ChdbClient {
 public:
  using StartOptions = ChdbStartOptions;
  using Reply = Result<chdb_lib::ChdbWorkerResponseData>;
  using ReplyReceiver = runtime::OneshotReceiver<Reply>;
  // A request waiting for its reply; one with an output sink has its reply's
  // bytes handed over as they are read, never held whole.
  struct PendingReply {
    runtime::OneshotSender<Reply> slot;
    std::shared_ptr<ChdbOutputSink> output;
  };
  // The requests waiting for their reply, by id; `closed` once the worker's
  // output has ended, after which no request is taken. `streaming`: the
  // request whose reply is being read as it arrives, out of `replies`.
  // `still_running`: a cancelled query that did not give way (see
  // query_reply); until its reply has been read no request is taken either.
  struct Waiting {
    std::map<std::string, PendingReply> replies;
    bool closed = false;
    std::optional<std::string> streaming;
    std::optional<std::string> still_running;
  };
  using Pending = runtime::AsyncMutex<Waiting>;

  static constexpr const char* kDefaultNamedCollections =
      "<clickhouse><named_collections></named_collections></clickhouse>";
  static constexpr const char* kSetupStatements =
      "SET allow_experimental_object_type = 1; CREATE DATABASE IF NOT EXISTS default ENGINE = Atomic; USE default;";

  // Creates the directory, starts the worker and runs the set-up statements
  // (the start's wait and the statements raced against `token`).
  static runtime::awaitable<Result<ChdbClient>> connect(std::string db_path,
                                                        std::optional<std::string> named_collections,
                                                        runtime::CancellationToken token, StartOptions options = {});
  // Starts the worker on exactly one of a directory and the in-memory mode.
  // A start that fails, times out or sees `token` fire kills the worker
  // (OperationCancelledByUser for the token). The engine refuses a folder
  // that another engine has open, and a closed client's worker lives until
  // its running statement ends: a start on a folder that one of our workers
  // still has open waits up to `folder_wait` for it to end, then fails with
  // kChdbFolderInUse.
  static runtime::awaitable<Result<ChdbClient>> start(std::optional<std::string> path, bool in_memory,
                                                      std::optional<std::string> named_collections,
                                                      StartOptions options = {},
                                                      runtime::CancellationToken token = {});

  // A moved-from client holds no worker.
  ChdbClient(ChdbClient&& o) noexcept;
  ChdbClient& operator=(ChdbClient&&) noexcept;
  ~ChdbClient();

  // Writes one request; gives its id and the receiver of its reply.
  Result<std::pair<std::string, ReplyReceiver>> run_command(chdb_lib::ChdbWorkerRequestData data);
  // The engine's output in `format`; none when the engine gave no result.
  // A cancel through `token` answers once the engine has stopped the query
  // (OperationCancelledByUser), or with its result when it ended first.
  runtime::awaitable<Result<std::optional<chdb_lib::Bytes>>> run_query(std::string query, std::string format,
                                                                        bool multiquery,
                                                                        runtime::CancellationToken token);
  // The same, the output handed to `output` as it arrives: a select's output
  // comes in the engine's chunks, each a whole output of its rows in
  // `format`. A query that fails partway fails with the engine's error once
  // some of its bytes have been fed (never `on_end`). The sink is shared:
  // the reader lets it go, fed no further, once it sees that the caller
  // gave up its wait (a cancel the engine did not heed in time).
  runtime::awaitable<Result<void>> run_query_into(std::string query, std::string format, bool multiquery,
                                                  std::shared_ptr<ChdbOutputSink> output,
                                                  runtime::CancellationToken token);
  // The statements for their effect: their output comes in the worker's
  // chunks and is dropped as it arrives.
  runtime::awaitable<Result<void>> execute_batch(std::string statements, runtime::CancellationToken token);
  runtime::awaitable<Result<void>> set_named_collections(std::string named_collections_xml);
  // True while the worker process runs.
  bool check_connection() const;
  // The same answer for holders of the client's handle who must not wait for
  // its mutex (which a query holds for its whole round trip).
  std::shared_ptr<const ChdbWorkerStatus> worker_status() const { return status_; }
  // Ends the worker (see above); the client is closed afterwards.
  void close();

  // The worker's process id, while there is one (for tests and logs).
  std::optional<pid_t> worker_pid() const;

 private:
  Result<std::pair<std::string, ReplyReceiver>> send_request(chdb_lib::ChdbWorkerRequestData data,
                                                              std::shared_ptr<ChdbOutputSink> output);
  // A query's reply, raced against `token`: a cancel sends the worker its
  // Cancel and waits for the query's own reply, which says whether the
  // engine stopped it (OperationCancelledByUser) or it had ended. A query
  // that has not given way after kCancelledStatementWait is answered
  // kChdbCancelledStatementRuns, and so is every request until it ends.
  runtime::awaitable<Result<chdb_lib::response::QueryReturn>> query_reply(std::string query, std::string format,
                                                                         bool multiquery,
                                                                         std::shared_ptr<ChdbOutputSink> output,
                                                                         runtime::CancellationToken token);
  // Leaves the query `id` to run on unanswered, before its reply or while
  // it arrives; false when its reply has been read (or the worker's output
  // has ended).
  bool abandon(const std::string& id);
  ChdbClient(process::Child child, std::shared_ptr<Pending> pending, bool in_memory);

  std::optional<process::Child> child_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<ChdbWorkerStatus> status_;
  bool in_memory_ = false;
};

// Whether one client's worker still runs: its output has not ended, its
// process has not exited and the client has not been closed. Asked from any
// thread without the client's mutex; the exit is seen on the process's own
// descriptor (the reaper may have reaped it already).
class ChdbWorkerStatus {
 public:
  ChdbWorkerStatus(std::shared_ptr<ChdbClient::Pending> pending, process::Fd exit)
      : pending_(std::move(pending)), exit_(std::move(exit)) {}
  bool running() const;
  // Whether the worker process has ended (closed or not).
  bool exited() const;
  // The client let its worker go.
  void closed() { closed_ = true; }

 private:
  std::shared_ptr<ChdbClient::Pending> pending_;
  process::Fd exit_;  // readable once the worker has ended; -1 when none
  std::atomic<bool> closed_{false};
};

// How the connection manager keeps a chDB client: shared, each user holding
// its mutex for the whole operation.
using ChdbHandle = std::shared_ptr<runtime::AsyncMutex<ChdbClient>>;

// The start's answer when the folder (its path follows) stays open in
// another of our workers.
inline constexpr const char* kChdbFolderInUse =
    "The database folder is still open in another chDB worker, which ends once its running statement has "
    "ended (a connection to it was closed meanwhile); connect again then: ";

inline constexpr const char* kSetNamedCollectionsNotChdb =
    "Unexpected state: set_named_collections should only be used with CHDB databases.";

// The set_named_collections command's work once its connection is found:
// the client's mutex is held throughout.
runtime::awaitable<Result<void>> set_named_collections(ChdbHandle client, std::string named_collections_xml);

// The "meta" member of a JSON result: a list of {"name", "type"} objects.
Result<std::vector<ColumnInfo>> column_infos_from_clickhouse_meta(const nlohmann::json& meta);

}  // namespace veltrane::database
