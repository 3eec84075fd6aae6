/*
 * Builds and runs the `docker` command lines behind imports and turns the way a process ended into
 * a success or one readable error text. A step's words come from `docker_run_args`;
 * `run_source_info_command` hands them to a `ConnectorProcess`, collects its lines and leaves the
 * exit to `finish`. `check_docker` and the empty-list case of `docker_kill` pass their exit to
 * `wait_for_command` directly. That function sorts standard error with `split_stderr`, so that the
 * connector's own words stand before Docker's pull report.
 */
#include "etl/docker_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <string_view>

#include "core/ascii_trim.hpp"
#include "core/io_error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/utf8.hpp"
#include "etl/airbyte_messages.hpp"
#include "etl/connector_process.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kKilledBySignal = "Command killed by signal";
constexpr const char* kNonZeroExit = "Command finished with non-zero exit code";

// One or more characters, none of them a line break (what ".+" takes).
bool is_some_text(std::string_view text) { return !text.empty() && text.find_first_of("\r\n") == text.npos; }

// True for an empty text as well, so callers check the length themselves.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The lines `docker run --pull always` writes about the image it pulls. A
// connector decides how long a line of its standard error is, so the line
// is looked at from its ends, never by a backtracking matcher.
bool is_pull_report(std::string_view line) {
  constexpr std::string_view kPulling = " Pulling from ", kDigest = "Digest: sha256:";
  constexpr std::string_view kUnable = "Unable to find image '", kLocally = "' locally";
  constexpr std::string_view kStatuses[] = {"Status: Image is up to date for ", "Status: Downloaded newer image for "};
  constexpr std::string_view kLayerStates[] = {"Pulling fs layer",  "Waiting",       "Verifying Checksum",
                                               "Download complete", "Pull complete", "Already exists"};
  // "<reference>: Pulling from <repository>", the reference without spaces.
  if (const size_t space = line.find(' ');
      space != line.npos && space >= 2 && line[space - 1] == ':' && line.substr(space).starts_with(kPulling)) {
    return is_some_text(line.substr(space + kPulling.size()));
  }
  // The size test refuses a bare "Digest: sha256:", which `is_lower_hex` would let through as an
  // empty text.
  if (line.starts_with(kDigest)) return line.size() > kDigest.size() && is_lower_hex(line.substr(kDigest.size()));
  for (const std::string_view status : kStatuses) {
    if (line.starts_with(status)) return is_some_text(line.substr(status.size()));
  }
  // The opening has 22 characters and the ending 9, so only a line longer than 31 has a name
  // between them. "Unable to find image ' locally" has 30: its single quote serves both ends, and
  // without the size test the length given to `substr` would wrap around.
  if (line.starts_with(kUnable) && line.ends_with(kLocally) && line.size() > kUnable.size() + kLocally.size()) {
    return is_some_text(line.substr(kUnable.size(), line.size() - kUnable.size() - kLocally.size()));
  }
  // "<12 hex digits>: <the layer's state>"
  if (line.size() < 14 || !is_lower_hex(line.substr(0, 12)) || line.substr(12, 2) != ": ") return false;
  // 12 digits and ": " make the 14 characters skipped here; the size check above keeps the offset
  // in range, and an empty state matches nothing below.
  const std::string_view state = line.substr(14);
  // These two states may be followed by a progress bar, so only their beginning is compared; the
  // other states must match whole.
  if (state.starts_with("Downloading") || state.starts_with("Extracting")) return state.find_first_of("\r\n") == state.npos;
  return std::find(std::begin(kLayerStates), std::end(kLayerStates), state) != std::end(kLayerStates);
}

// The connector's own lines of its standard error, and Docker's pull report.
struct StderrParts {
  std::string own;
  std::string report;
};

// Each line is judged by its trimmed form but stored as it came, and keeps its order within its
// part. `getline` takes the line break off, so one is put back, also after a last line that had
// none.
StderrParts split_stderr(const std::string& stderr_text) {
  StderrParts parts;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    std::string& into = is_pull_report(ascii_trim(line)) ? parts.report : parts.own;
    into += line;
    into += '\n';
  }
  return parts;
}

// The non-empty parts, trimmed, one per line.
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    const std::string_view text = ascii_trim(part);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace

Result<void> wait_for_command(const Result<process::ExitStatus>& status, const std::string& stderr_text,
                              const std::optional<std::string>& trace_error) {
  // The order matters: the status can be read only if the wait worked, and a process ended by a
  // signal has no exit code to look at.
  if (!status) return Error::generic("Command failed: " + status.error().debug());
  if (status->signal()) return Error::generic(kKilledBySignal);
  const auto code = status->code();
  if (!code) return Error::generic("Command terminated");
  // Exit code 0 wins over everything else: neither text on standard error nor a noted trace error
  // makes the step fail.
  if (*code == 0) return ok();
  // The user reads the cause before the noise.
  const auto parts = split_stderr(stderr_text);
  // `docker run` ends with 128 + the signal when its container was killed or
  // stopped; its standard error then holds no more than the pull report.
  if (*code == 128 + SIGKILL || *code == 128 + SIGTERM) {
    // Reached for 137 (128 + 9, SIGKILL) and 143 (128 + 15, SIGTERM). The code itself is left out
    // of the text, since the closing sentence already tells what happened.
    return Error::generic(joined({trace_error.value_or(""), parts.own, parts.report, kKilledBySignal}));
  }
  // A blank trace message counts as none, so the text then falls back to standard error alone.
  if (trace_error && !ascii_trim(*trace_error).empty()) {
    return Error::generic(joined({*trace_error, parts.own, std::string(kNonZeroExit) + " " + std::to_string(*code),
                                  parts.report}));
  }
  std::string message = joined({parts.own, parts.report});
  if (message.empty()) message = kNonZeroExit;
  return Error::generic(std::move(message));
}

// Spawning, reading and waiting all block, so they run as one job on the blocking pool while the
// coroutine is suspended.
boost::asio::awaitable<Result<void>> check_docker() {
  auto job = []() -> Result<void> {
    process::Command command("docker");
    command.arg("version").set_stderr(process::Stdio::Piped);
    auto spawned = command.spawn();
    if (!spawned) return std::move(spawned).error();
    // Read to the end before waiting: a child that filled the pipe with nobody reading would never
    // exit, and the wait would not return.
    auto stderr_text = spawned->stderr_pipe().read_to_end();
    auto status = spawned->wait();
    // Looked at only after the wait, so that a failed read does not leave the child unreaped.
    if (!stderr_text) return std::move(stderr_text).error();
    if (!is_valid_utf8(*stderr_text)) {
      return Error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return wait_for_command(status, *stderr_text);
  };
  auto checking = runtime::blocking(std::move(job));
  co_return co_await std::move(checking);
}

// The lines are returned only if the step also ends well; an error from `finish` discards what was
// collected. The container gets no name, so none is registered for the app's exit to kill.
boost::asio::awaitable<Result<std::vector<std::string>>> run_source_info_command(EtlConfigCheckAndDiscover config,
                                                                                std::string step) {
  if (!is_valid_source_image(config.source_image)) co_return Error::generic("Invalid source image");
  VELTRANE_CO_TRY(dirs, ConnectorDirs::create());
  // The words must be built before the next statement moves `dirs` into the process object, which
  // then owns the directories.
  const auto args = docker_run_args(dirs, connector_user(), std::nullopt, config.source_image, step);
  VELTRANE_CO_TRY(connector, ConnectorProcess::start(args, std::move(config.source_config), std::move(dirs)));
  std::vector<std::string> kept;
  while (true) {
    auto reading = ConnectorProcess::next_lines(connector);
    auto lines = co_await std::move(reading);
    if (!lines) {
      // The output has not reached its end here, so `finish` is not an option; the background
      // drain takes over the process and its directories.
      ConnectorProcess::reap_in_background(std::move(connector));
      co_return std::move(lines).error();
    }
    // An empty optional inside a successful result marks the end of the output; a failed read was
    // handled above.
    if (!*lines) break;
    for (auto& line : **lines) {
      // The trace is looked for before the line is moved away. A trace line is noted for the error
      // text and also kept among the results.
      if (auto trace = trace_error_message(line)) connector->note_trace_error(std::move(*trace));
      kept.push_back(std::move(line));
    }
  }
  auto finishing = ConnectorProcess::finish(connector);
  VELTRANE_CO_CHECK(co_await std::move(finishing));
  co_return kept;
}

Result<void> docker_kill(const std::vector<std::string>& container_ids) {
  // All ids are checked before anything starts, so one bad id means that none of the containers is
  // killed.
  for (const auto& id : container_ids) {
    if (!is_valid_container_name(id)) return Error::generic("Invalid container id");
  }
  process::Command command("docker");
  command.arg("kill").args(container_ids);
  if (container_ids.empty()) {
    // Docker refuses this before it reaches the engine, at once; an answer
    // of ok would hide that nothing was killed.
    auto out = command.output();
    if (!out) return Error::generic("Command failed.");
    return wait_for_command(out->status, out->stderr_data);
  }
  // Dropped at once: the core's reaper collects it when it ends.
  if (!command.spawn()) return Error::generic("Command failed.");
  return ok();
}

std::string connector_user() { return std::to_string(::getuid()) + ":" + std::to_string(::getgid()); }

// The order is Docker's: options come before the image, and every word after it goes to the
// connector. Callers may therefore append further step options to the result, as the import run
// does with "--state".
std::vector<std::string> docker_run_args(const ConnectorDirs& dirs, const std::string& user,
                                         const std::optional<std::string>& container_name, const std::string& image,
                                         const std::string& step, const std::vector<std::string>& step_args) {
  std::vector<std::string> args{"run", "--pull", "always", "--read-only", "--rm", "--init", "--user", user};
  if (container_name) {
    args.push_back("--name");
    args.push_back(*container_name);
  }
  // "-i" keeps standard input open, through which the configuration arrives at /dev/stdin. The
  // closing "-v" belongs to the data mount pushed right after the loop.
  for (std::string word : {"-i", "-w", "/data", "--log-driver", "none", "--network", "host", "-v"}) {
    args.push_back(std::move(word));
  }
  args.push_back(dirs.data_mount());
  args.push_back("-v");
  args.push_back(dirs.local_mount());
  args.push_back("-v");
  args.push_back(dirs.scratch_mount());
  args.push_back(image);
  args.push_back(step);
  args.insert(args.end(), step_args.begin(), step_args.end());
  args.push_back("--config");
  args.push_back("/dev/stdin");
  return args;
}

}  // namespace veltrane::etl
