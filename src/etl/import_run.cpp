#include "etl/import_run.hpp"

#include <deque>
#include <memory>
#include <mutex>

#include "core/log/logger.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "etl/airbyte_state.hpp"
#include "etl/connector_process.hpp"
#include "etl/docker_commands.hpp"

namespace veltrane::etl {

namespace {

using boost::asio::awaitable;
using runtime::CancellationToken;

constexpr const char* kLogTarget = "veltrane::etl";

// What the run and its reader share. After a cancellation the run reports
// while the reader may still be at work, so the tracker is guarded and
// `reported` tells the reader to track nothing more.
struct RunState {
  EtlConfig config;
  ConnectionManagerHandle connection_manager;
  CancellationToken token;
  std::shared_ptr<ConnectorProcess> connector;
  std::deque<DestinationRecord> queue;
  std::mutex tracker_mutex;
  StateTracker tracker;
  bool reported = false;
};

awaitable<Result<void>> flush(RunState& run) {
  auto writing = write_to_db(run.queue, run.config, run.connection_manager, run.token);
  VELTRANE_CO_TRY(states, co_await std::move(writing));
  std::lock_guard<std::mutex> lock(run.tracker_mutex);
  if (run.reported) co_return ok();
  for (auto& state : states) run.tracker.track(std::move(state));
  co_return ok();
}

bool is_target_stream(const RunState& run, const std::string& stream) {
  const auto& tables = run.config.stream_to_raw_table_names;
  return tables.is_object() && tables.contains(stream);
}

// Queues one line; true when a record was queued.
bool queue_line(RunState& run, const std::string& line) {
  auto read = read_connector_line(line);
  // A connector may print anything besides its messages: skipped unrecorded.
  if (std::holds_alternative<Unreadable>(read)) return false;
  if (auto* trace = std::get_if<TraceError>(&read)) {
    run.connector->note_trace_error(std::move(trace->message));
    return false;
  }
  auto* item = std::get_if<DestinationRecord>(&read);
  if (!item) return false;
  if (auto* record = std::get_if<DestinationRecord::Record>(&item->value)) {
    if (!is_target_stream(run, record->record.stream)) {
      log::debug(kLogTarget, "Was not valid airbyte record!");
      return false;
    }
    run.queue.push_back(std::move(*item));
    return true;
  }
  run.queue.push_back(std::move(*item));
  return false;
}

// How the reader ended without error: at the end of the connector's
// output, or by noticing the token (its outcome is then not waited for).
enum class Ending { Finished, Abandoned };

awaitable<Result<Ending>> read_and_write(RunState& run) {
  while (true) {
    if (run.token.is_cancelled()) co_return Ending::Abandoned;
    auto reading = ConnectorProcess::next_lines(run.connector);
    VELTRANE_CO_TRY(lines, co_await std::move(reading));
    if (run.token.is_cancelled()) co_return Ending::Abandoned;
    if (!lines) {
      auto finishing = ConnectorProcess::finish(run.connector);
      VELTRANE_CO_CHECK(co_await std::move(finishing));
      if (!run.queue.empty()) {
        auto flushing = flush(run);
        VELTRANE_CO_CHECK(co_await std::move(flushing));
      }
      co_return Ending::Finished;
    }
    for (const auto& line : *lines) {
      if (queue_line(run, line) && run.queue.size() >= kBatchSize) {
        auto flushing = flush(run);
        VELTRANE_CO_CHECK(co_await std::move(flushing));
        if (run.token.is_cancelled()) co_return Ending::Abandoned;
      }
    }
  }
}

// The container is stopped by name; its `docker` process then ends.
void kill_container(const RunState& run) {
  log::debug(kLogTarget, "Killing containers (1)");
  (void)docker_kill({run.config.container_id});
}

// The main loop as a task of its own, so that it can go on (to drain and
// reap the connector) after the run has answered a cancellation.
awaitable<void> main_loop(std::shared_ptr<RunState> run, runtime::OneshotSender<Result<Ending>> outcome) {
  auto working = read_and_write(*run);
  auto result = co_await std::move(working);
  // A failed write leaves the connector running, its output only drained
  // and dropped: its container is stopped (a cancelled run's already is).
  if (!result && !run->connector->finished() && !run->token.is_cancelled()) {
    kill_container(*run);
  }
  ConnectorProcess::reap_in_background(run->connector);
  outcome.send(std::move(result));
}

awaitable<std::optional<Result<Ending>>> receive(std::shared_ptr<runtime::OneshotReceiver<Result<Ending>>> receiver) {
  co_return co_await receiver->recv();
}

}  // namespace

awaitable<Result<EtlOkResult>> run_etl(EtlConfig config, ConnectionManagerHandle connection_manager,
                                       CancellationToken token) {
  if (!is_valid_source_image(config.source_image)) co_return Error::generic("Invalid source image");
  if (!is_valid_container_name(config.container_id)) co_return Error::generic("Invalid container id");
  VELTRANE_CO_TRY(dirs, ConnectorDirs::create());
  VELTRANE_CO_CHECK(write_file(dirs.data() / "source_catalog.json", config.configured_catalog));
  auto args = docker_run_args(dirs, connector_user(), config.container_id, config.source_image, "read",
                              {"--catalog", "source_catalog.json"});
  if (config.state) {
    VELTRANE_CO_CHECK(write_file(dirs.data() / "state.json", *config.state));
    args.push_back("--state");
    args.push_back("state.json");
  }
  std::string source_config = std::exchange(config.source_config, {});
  VELTRANE_CO_TRY(connector, ConnectorProcess::start(args, std::move(source_config), std::move(dirs)));
  connector->set_container(config.container_id);

  auto run = std::make_shared<RunState>();
  run->config = std::move(config);
  run->connection_manager = std::move(connection_manager);
  run->token = token;
  run->connector = std::move(connector);

  auto [sender, receiver] = runtime::oneshot<Result<Ending>>();
  runtime::spawn(main_loop(run, std::move(sender)));
  auto receiving = receive(std::make_shared<runtime::OneshotReceiver<Result<Ending>>>(std::move(receiver)));
  auto raced = co_await runtime::race(std::move(receiving), token);

  std::optional<Error> failure;
  if (!raced || (*raced && **raced && ***raced == Ending::Abandoned)) {
    kill_container(*run);
  } else if (!*raced) {
    failure = Error::generic("The import's reader ended without an outcome");
  } else if (!**raced) {
    failure = std::move(**raced).error();
  }
  log::debug(kLogTarget, "Done.");

  std::lock_guard<std::mutex> lock(run->tracker_mutex);
  run->reported = true;
  if (failure) co_return std::move(*failure);
  EtlOkResult result;
  result.completion_status = token.is_cancelled() ? kCompletionCanceled : kCompletionSuccess;
  if (auto state = run->tracker.get_state()) result.state = json::dump_compact(*state);
  co_return result;
}

}  // namespace veltrane::etl
