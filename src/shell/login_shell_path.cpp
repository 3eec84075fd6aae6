#include "shell/login_shell_path.hpp"

#include <poll.h>

#include <cstdlib>
#include <sstream>

#include "core/process/child.hpp"

namespace veltrane::shell {

std::optional<std::string> login_shell_path(const std::string& shell, std::chrono::milliseconds timeout) {
  if (shell.empty()) return std::nullopt;
  process::Command cmd(shell);
  cmd.arg("-ilc").arg("env").set_stdin(process::Stdio::Null).set_stdout(process::Stdio::Piped).set_stderr(
      process::Stdio::Null);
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
  std::optional<std::string> path;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("PATH=", 0) == 0) path = line.substr(5);
  if (path && path->empty()) return std::nullopt;
  return path;
}

void import_login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (auto path = login_shell_path(shell ? shell : "")) ::setenv("PATH", path->c_str(), 1);
}

}  // namespace veltrane::shell
