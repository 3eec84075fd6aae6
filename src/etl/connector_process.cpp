/*
 * Runs a docker command as a child process, with detached jobs writing its input and collecting
 * its standard error while the caller pulls standard output in batches. Those jobs report through
 * oneshot channels, which finish awaits together with the exit status. A caller reads with
 * next_lines until a batch is empty and then calls finish; a run given up earlier goes to
 * reap_in_background, which does both without a caller.
 */
#include "etl/connector_process.hpp"

#include <algorithm>

#include "core/io_error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/runtime.hpp"
#include "core/utf8.hpp"
#include "etl/docker_commands.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kReadFailed = "Error while reading source output";

// The input may hold secrets: it is overwritten once written.
void wipe(std::string& text) {
  // clear alone would reset the length and leave the old bytes in the buffer.
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

// stdout_ is taken from child_, so child_ has to be declared first in the class: members are
// initialised in declaration order.
ConnectorProcess::ConnectorProcess(process::Child child, ConnectorDirs dirs)
    : child_(std::move(child)), stdout_(child_.take_stdout()), dirs_(std::move(dirs)) {}

ConnectorProcess::~ConnectorProcess() = default;

Result<std::shared_ptr<ConnectorProcess>> ConnectorProcess::start(const std::vector<std::string>& args,
                                                                  std::string input, ConnectorDirs dirs) {
  process::Command command("docker");
  command.args(args)
      .set_stdin(process::Stdio::Piped)
      .set_stdout(process::Stdio::Piped)
      .set_stderr(process::Stdio::Piped);
  auto spawned = command.spawn();
  if (!spawned) {
    // No writer job exists yet to wipe the input, so it is done here.
    wipe(input);
    return std::move(spawned).error();
  }
  std::shared_ptr<ConnectorProcess> self(new ConnectorProcess(std::move(*spawned), std::move(dirs)));

  auto [written_tx, written_rx] = runtime::oneshot<Result<void>>();
  self->input_written_.emplace(std::move(written_rx));
  auto stdin_pipe = std::make_shared<process::PipeWriter>(self->child_.take_stdin());
  auto written = std::make_shared<runtime::OneshotSender<Result<void>>>(std::move(written_tx));
  auto text = std::make_shared<std::string>(std::move(input));
  // The job holds the pipe, sender and text but not `self`, so a slow write does not keep the
  // ConnectorProcess alive.
  runtime::run_blocking_detached([stdin_pipe, written, text] {
    auto r = stdin_pipe->write_all(*text);
    // Closing tells the child that its input has ended; one that reads to the end would otherwise
    // wait forever.
    stdin_pipe->close();
    wipe(*text);
    written->send(std::move(r));
  });

  auto [err_tx, err_rx] = runtime::oneshot<Result<std::string>>();
  self->stderr_text_.emplace(std::move(err_rx));
  auto stderr_pipe = std::make_shared<process::PipeReader>(self->child_.take_stderr());
  auto err_sender = std::make_shared<runtime::OneshotSender<Result<std::string>>>(std::move(err_tx));
  // Runs alongside the reading of standard output: a child blocked on a full stderr pipe would
  // never finish its output.
  runtime::run_blocking_detached([stderr_pipe, err_sender] {
    auto text = stderr_pipe->read_to_end();
    stderr_pipe->close();
    err_sender->send(std::move(text));
  });
  return self;
}

boost::asio::awaitable<Result<ConnectorProcess::Lines>> ConnectorProcess::next_lines(
    std::shared_ptr<ConnectorProcess> self) {
  if (self->read_failed_) co_return Error::generic(kReadFailed);
  // One blocking call takes every line the reads so far completed.
  auto job = [self]() -> Result<Lines> {
    std::vector<std::string> out;
    do {
      auto line = self->lines_.next_line();
      if (!line) {
        // Lines gathered before the failure are still delivered and the flag fails the next call:
        // two good lines and a broken third give a batch of two, then the error.
        self->read_failed_ = true;
        break;
      }
      if (!*line) {
        // An empty batch is how the caller learns that the output has ended, so lines already
        // gathered are returned first.
        if (out.empty()) return Lines();
        break;
      }
      if (!is_valid_utf8(**line)) {
        self->read_failed_ = true;
        break;
      }
      out.push_back(std::move(**line));
    } while (self->lines_.has_line_ready());
    if (out.empty()) return Error::generic(kReadFailed);
    return Lines(std::move(out));
  };
  auto reading = runtime::blocking(std::move(job));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<void>> ConnectorProcess::finish(std::shared_ptr<ConnectorProcess> self) {
  // Set before the first wait, so that reap_in_background does not start a second reaping while
  // this one is suspended.
  self->finished_ = true;
  auto stderr_receiving = self->stderr_text_->recv();
  auto stderr_text = co_await std::move(stderr_receiving);
  // The child is waited for before any result is judged, so no early return below leaves it
  // unreaped.
  auto waiter = [self] { return self->child_.wait(); };
  auto waiting = runtime::blocking(std::move(waiter));
  auto status = co_await std::move(waiting);
  auto input_receiving = self->input_written_->recv();
  auto input_written = co_await std::move(input_receiving);

  // The drain job always sends; a missing value would be a fault of ours.
  if (!stderr_text) co_return Error(IoError::custom(IoErrorKind::Other, "standard error was not read"));
  if (!*stderr_text) co_return std::move(*stderr_text).error();
  if (!is_valid_utf8(**stderr_text)) {
    co_return Error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // Checked ahead of the input's result: a child that exits early can also make the write fail,
  // and its own error says more.
  VELTRANE_CO_CHECK(wait_for_command(status, **stderr_text, self->trace_error_));
  if (!input_written || !*input_written) co_return Error::generic("Could not write source config");
  co_return ok();
}

void ConnectorProcess::reap_in_background(std::shared_ptr<ConnectorProcess> self) {
  if (!self || self->finished_) return;
  // The coroutine takes over the reference, which keeps the object and its directories in place
  // until the child has been waited for.
  runtime::spawn(drain_and_reap(std::move(self)));
}

boost::asio::awaitable<void> ConnectorProcess::drain_and_reap(std::shared_ptr<ConnectorProcess> self) {
  // Reads on until the end so that the child never blocks on a full pipe.
  auto job = [self] {
    while (true) {
      auto line = self->lines_.next_line();
      // A read error stops the draining just as the end does; finish still follows.
      if (!line || !*line) return;
    }
  };
  auto draining = runtime::blocking(std::move(job));
  co_await std::move(draining);
  auto finishing = finish(self);
  (void)co_await std::move(finishing);
}

}  // namespace veltrane::etl
