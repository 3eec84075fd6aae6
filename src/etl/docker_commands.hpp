// The short Docker operations around imports: test that Docker works, run a
// connector's "check" or "discover" step and collect what it prints, kill
// containers, and the judgement of how a `docker` process ended that these
// share with the import run. `docker` is looked up on the PATH of the
// application's environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/child.hpp"
#include "core/result.hpp"
#include "etl/connector_dirs.hpp"
#include "etl/etl_config.hpp"

namespace veltrane::etl {

// Success for exit code 0; otherwise "Command failed: <debug form>" (the
// wait failed), "Command killed by signal", "Command terminated" (stopped),
// or the trimmed standard error, Docker's pull report moved after the
// connector's own lines ("Command finished with non-zero exit code" when
// nothing is left of it). Exit codes 137 and 143 (a container killed or
// stopped) end that text with "Command killed by signal". A connector that
// told its failure in a TRACE ERROR message on standard output (`trace_error`)
// gets that message first, then its own standard error, then
// "Command finished with non-zero exit code <code>", then the pull report.
Result<void> wait_for_command(const Result<process::ExitStatus>& status, const std::string& stderr_text,
                              const std::optional<std::string>& trace_error = std::nullopt);

// "docker version" with its standard error captured (the report itself goes
// to the application's standard output).
boost::asio::awaitable<Result<void>> check_docker();

// A connector step ("check", "discover"): every line it printed, in order.
boost::asio::awaitable<Result<std::vector<std::string>>> run_source_info_command(EtlConfigCheckAndDiscover config,
                                                                                std::string step);

// Starts "docker kill <ids...>" and lets it go (it is reaped in the
// background); GenericError "Command failed." when it cannot be started,
// "Invalid container id" (nothing started) when an id is not a container
// name. An empty list is waited for: docker's refusal of it is the answer.
Result<void> docker_kill(const std::vector<std::string>& container_ids);

// The identity a connector runs as: the app's own uid:gid, which owns the
// step directories, so that an image whose USER is some other account still
// reads its catalog and state and writes /tmp while the directories stay
// private (0700).
std::string connector_user();

// The words of "docker run" for a connector step, up to "--config
// /dev/stdin"; `user` as connector_user gives it, `container_name` adds
// "--name" after it, and `step_args` follow the step word.
std::vector<std::string> docker_run_args(const ConnectorDirs& dirs, const std::string& user,
                                         const std::optional<std::string>& container_name, const std::string& image,
                                         const std::string& step, const std::vector<std::string>& step_args = {});

}  // namespace veltrane::etl
