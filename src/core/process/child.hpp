// Starting and supervising child processes: programs are started directly
// (never through a shell), by path or looked up on PATH, with piped, null or
// inherited standard streams. Every descriptor the app opens is
// close-on-exec, the child gets none but its three streams; SIGPIPE is
// ignored in the app and reset to default in the child. Exit statuses are
// collected with waitpid on the child's own pid only (never waitpid(-1)).
// A background reaper watches every child's exit and reaps it as it ends,
// whether its Child is still held or not, so that no ended child stays a
// zombie; the status is kept for the Child's own waits, and a signal is
// never sent to a pid once it has been reaped. A released child that still
// runs when its grace period is over is killed by the reaper.
//
//   process::Command cmd("python3");
//   cmd.arg("-c").arg("print(1)").set_stdout(process::Stdio::Piped);
//   auto child = cmd.spawn();            // Result<Child>
//   auto out = cmd.output();             // Result<Output>: runs to the end, both streams drained
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/pipe.hpp"
#include "core/result.hpp"

namespace veltrane::process {

namespace detail {
struct ChildExit;
}

enum class Stdio { Inherit, Null, Piped };

struct ExitStatus {
  int raw = 0;  // as waitpid reports it
  bool success() const;
  std::optional<int> code() const;    // exit code, when it exited
  std::optional<int> signal() const;  // terminating signal, when killed
  // "exit status: 1" or "signal: 9 (SIGKILL)"
  std::string to_string() const;
};

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// How a child ended, readable from another thread while its Child is held
// elsewhere; the reaper may have reaped it first, its status is kept.
class ExitWatch {
 public:
  ExitWatch() = default;
  // The exit status once the child has ended within `limit`; nullopt while
  // it still runs, or when it cannot be told.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit) const;

 private:
  friend class Child;
  explicit ExitWatch(std::shared_ptr<detail::ChildExit> exit) : exit_(std::move(exit)) {}
  std::shared_ptr<detail::ChildExit> exit_;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t id() const { return pid_; }
  PipeWriter& stdin_pipe() { return stdin_; }
  PipeReader& stdout_pipe() { return stdout_; }
  PipeReader& stderr_pipe() { return stderr_; }
  PipeWriter take_stdin() { return std::move(stdin_); }
  PipeReader take_stdout() { return std::move(stdout_); }
  PipeReader take_stderr() { return std::move(stderr_); }

  // SIGKILL; a child that already ended (reaped or not) is not an error.
  Result<void> kill();
  // Exit status if the child has ended, without blocking.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends (closes its stdin first).
  Result<ExitStatus> wait();
  // Exit status if the child ends within `limit` (asked at least once, even
  // when `limit` has already passed), nullopt while it still runs then.
  // Neither closes stdin nor kills: what to do with a late child is the
  // caller's choice.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::steady_clock::duration limit);
  // A descriptor that becomes readable once the child has ended (a pidfd),
  // to wait for the exit beside its pipes; wait() still reaps it.
  Result<Fd> exit_fd() const;
  ExitWatch exit_watch() const { return ExitWatch(exit_); }
  // Closes stdin, so that a child which ends at the end of its input can
  // shut down cleanly, and hands it to the background reaper, which kills it
  // if it still runs after `grace`. The Child holds no process afterwards.
  void release(std::chrono::milliseconds grace);

 private:
  friend class Command;
  Child() = default;
  pid_t pid_ = -1;
  std::shared_ptr<detail::ChildExit> exit_;  // shared with the reaper
  PipeWriter stdin_;
  PipeReader stdout_;
  PipeReader stderr_;
};

class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& a);
  Command& env(std::string key, std::string value);
  Command& env_remove(const std::string& key);
  Command& env_clear();
  Command& current_dir(std::string dir);
  Command& set_stdin(Stdio s);
  Command& set_stdout(Stdio s);
  Command& set_stderr(Stdio s);

  const std::string& program() const { return program_; }

  // IoError NotFound when the program cannot be found or started.
  Result<Child> spawn() const;
  // Runs to the end with both outputs piped and drained concurrently; stdin
  // is /dev/null unless set_stdin chose otherwise (Inherit included).
  Result<Output> output() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  bool clear_env_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;
  std::optional<std::string> cwd_;
  std::optional<Stdio> stdin_;  // unset: inherited by spawn, /dev/null for output
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
};

// Ignores SIGPIPE in this process (idempotent; spawn also makes sure of it).
void ignore_sigpipe();

// Looks `name` up in the directories of `path_var` (a PATH value); the first
// regular file the process may execute wins.
std::optional<std::string> find_in_path(const std::string& name, const std::string& path_var);

}  // namespace veltrane::process
