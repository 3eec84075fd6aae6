// One `docker` child of a connector step. Its standard input is fed and its
// standard error drained on the blocking pool from the start, so neither can
// stall the reading of its standard output, which the caller takes in
// batches of lines. Every process is reaped: `finish` waits for it, and one
// that is let go before its output ended is drained and reaped in the
// background (`reap_in_background`). The private directories of the step
// live as long as this object, so they go only once the process is gone;
// while it lives the step is registered for the app's exit to stop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/child.hpp"
#include "core/result.hpp"
#include "core/runtime/oneshot.hpp"
#include "etl/connector_dirs.hpp"
#include "etl/live_connectors.hpp"

namespace veltrane::etl {

class ConnectorProcess {
 public:
  using Lines = std::optional<std::vector<std::string>>;

  // Starts "docker" (looked up on PATH) with `args` and all three streams
  // piped; `input` goes to its standard input, which is then closed.
  // IoError with the system's text when it cannot be started.
  static Result<std::shared_ptr<ConnectorProcess>> start(const std::vector<std::string>& args, std::string input,
                                                         ConnectorDirs dirs);

  ConnectorProcess(const ConnectorProcess&) = delete;
  ConnectorProcess& operator=(const ConnectorProcess&) = delete;
  ~ConnectorProcess();

  // The buffered lines, or the next ones after one read; none at the end of
  // the output. GenericError "Error while reading source output" when a read
  // fails or a line is not UTF-8 (the lines before it come first).
  static boost::asio::awaitable<Result<Lines>> next_lines(std::shared_ptr<ConnectorProcess> self);

  // After the end of the output: the whole standard error, the exit judged
  // by `wait_for_command` (with the noted TRACE error), then whether the
  // input was written whole ("Could not write source config"). The process
  // is reaped either way.
  static boost::asio::awaitable<Result<void>> finish(std::shared_ptr<ConnectorProcess> self);

  // Lets go of a process whose output may not have ended: the rest of its
  // output is read and dropped, it is reaped, then the directories go.
  static void reap_in_background(std::shared_ptr<ConnectorProcess> self);

  // The message of a TRACE ERROR line the caller read; the first one is kept.
  void note_trace_error(std::string message) {
    if (!trace_error_) trace_error_ = std::move(message);
  }

  // The name of the step's container, which the app's exit stops.
  void set_container(std::string name) { live_.set_container(std::move(name)); }

  bool finished() const { return finished_; }
  pid_t pid() const { return child_.id(); }

 private:
  ConnectorProcess(process::Child child, ConnectorDirs dirs);
  static boost::asio::awaitable<void> drain_and_reap(std::shared_ptr<ConnectorProcess> self);

  process::Child child_;
  process::PipeReader stdout_;
  process::LineReader lines_{stdout_};
  bool read_failed_ = false;
  bool finished_ = false;
  std::optional<std::string> trace_error_;
  std::optional<runtime::OneshotReceiver<Result<void>>> input_written_;
  std::optional<runtime::OneshotReceiver<Result<std::string>>> stderr_text_;
  ConnectorDirs dirs_;
  LiveConnector live_{{dirs_.data(), dirs_.local(), dirs_.scratch()}};
};

}  // namespace veltrane::etl
