#include "shell/login_shell_path.hpp"

#include <poll.h>

#include <cstdlib>
#include <string_view>

#include "core/json/uuid.hpp"
#include "core/process/child.hpp"

namespace veltrane::shell {

namespace {

// The PATH record of `output` between the markers, or none: no markers, no
// record, or an empty value.
std::optional<std::string> path_of_environment(std::string_view output, std::string_view marker) {
  const std::string open = std::string(marker) + '\0';
  const size_t from = output.find(open);
  if (from == output.npos) return std::nullopt;
  const size_t begin = from + open.size();
  // The closing marker ends the last record: it follows a NUL.
  const size_t end = output.find('\0' + open, begin - 1);
  if (end == output.npos) return std::nullopt;
  const std::string_view records = output.substr(begin, end + 1 - begin);
  std::optional<std::string> path;
  for (size_t at = 0; at < records.size();) {
    const size_t nul = records.find('\0', at);
    const std::string_view record = records.substr(at, nul - at);
    if (record.starts_with("PATH=")) path = std::string(record.substr(5));
    at = nul + 1;
  }
  if (path && path->empty()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> login_shell_path(const std::string& shell, std::chrono::milliseconds timeout) {
  if (shell.empty()) return std::nullopt;
  // The environment between two markers of this start, one variable per
  // NUL-ended record: what the rc files print before or after it, and a
  // variable whose value holds a line "PATH=...", cannot pass for it.
  const std::string marker = "veltrane-env-" + Uuid::new_v4().to_string();
  process::Command cmd(shell);
  cmd.arg("-ilc")
      .arg("printf '" + marker + "\\0'; env -0; printf '" + marker + "\\0'")
      .set_stdin(process::Stdio::Null)
      .set_stdout(process::Stdio::Piped)
      .set_stderr(process::Stdio::Null);
  auto child = cmd.spawn();
  if (!child) return std::nullopt;
  // Read until end of stream or the deadline: a program the shell left in
  // the background may keep the pipe open.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  auto& pipe = child->stdout_pipe();
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) break;
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  auto status = child->wait_for(deadline - std::chrono::steady_clock::now());
  if (!status || !*status) {
    (void)child->kill();
    return std::nullopt;
  }
  if (!(*status)->success()) return std::nullopt;
  return path_of_environment(out, marker);
}


void import_login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (auto path = login_shell_path(shell ? shell : "")) ::setenv("PATH", path->c_str(), 1);
}

}  // namespace veltrane::shell
