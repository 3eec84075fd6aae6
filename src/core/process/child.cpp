#include "core/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace veltrane::process {

namespace detail {

// One child's exit: reaped at most once, under `m`, by whichever of its
// Child and the reaper sees it first.
struct ChildExit {
  explicit ChildExit(pid_t p) : pid(p), pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p, 0))) {}

  // True once the child has been reaped (now or before).
  bool reap() {
    std::lock_guard<std::mutex> lock(m);
    return reap_locked();
  }
  bool reap_locked() {
    if (status) return true;
    for (;;) {
      int st = 0;
      const pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = ExitStatus{st};
        return true;
      }
      if (r == 0) return false;
      if (errno != EINTR) {
        error = errno;
        return errno == ECHILD;  // nothing left to wait for
      }
    }
  }
  // SIGKILL, unless the child has been reaped; an ended one is no error.
  int kill() {
    std::lock_guard<std::mutex> lock(m);
    if (status) return 0;
    return ::kill(pid, SIGKILL) == 0 || errno == ESRCH ? 0 : errno;
  }

  const pid_t pid;
  const Fd pidfd;  // readable once the child has ended; -1 when none opened
  std::mutex m;
  std::optional<ExitStatus> status;
  int error = 0;  // waitpid's, when it failed otherwise than by waiting
};

}  // namespace detail

namespace {

// Every child's exit, watched through a pidfd (polled every 100 ms where
// none could be opened): the child is reaped as it ends, its status kept for
// its Child. A released child still running at its deadline is killed; its
// pid cannot have been reused, since reaping and signalling both happen
// under the child's lock and a reaped pid is never signalled.
class Reaper {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  void watch(std::shared_ptr<detail::ChildExit> exit) {
    std::lock_guard<std::mutex> lock(m_);
    if (wake_.get() < 0) {
      wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      std::thread([this] { run(); }).detach();
    }
    children_.push_back({std::move(exit), std::nullopt});
    changed();
  }
  // From `kill_at` on, a child that still runs is killed.
  void kill_after(const std::shared_ptr<detail::ChildExit>& exit, std::chrono::steady_clock::time_point kill_at) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& c : children_) {
      if (c.exit == exit) c.kill_at = kill_at;
    }
    changed();
  }

 private:
  struct Entry {
    std::shared_ptr<detail::ChildExit> exit;
    Deadline kill_at;
  };

  void changed() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(m_);
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < children_.size();) {
          Entry& c = children_[i];
          if (c.exit->reap()) {
            c = std::move(children_.back());
            children_.pop_back();
            continue;
          }
          if (c.kill_at && *c.kill_at <= now) {
            c.exit->kill();
            c.kill_at.reset();
          }
          if (c.exit->pidfd.get() < 0) timeout = 100;
          if (c.kill_at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*c.kill_at - now).count();
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
          }
          ++i;
        }
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const auto& c : children_) {
          if (c.exit->pidfd.get() >= 0) fds.push_back(pollfd{c.exit->pidfd.get(), POLLIN, 0});
        }
      }
      // The pidfds stay open while their entries exist: only this thread
      // removes entries.
      (void)::poll(fds.data(), fds.size(), timeout);
      uint64_t drained = 0;
      (void)!::read(wake_.get(), &drained, sizeof drained);
    }
  }

  std::mutex m_;
  Fd wake_;
  std::vector<Entry> children_;
};

Reaper& reaper() {
  static Reaper* r = new Reaper();  // outlives static destruction
  return *r;
}

bool is_executable_file(const std::string& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// A close-on-exec pipe whose ends are never 0, 1 or 2 (dup2 onto a
// descriptor that is already the target would leave close-on-exec set).
Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(IoError::last_os_error());
  Fd a(fds[0]), b(fds[1]);
  for (Fd* f : {&a, &b}) {
    if (f->get() < 3) {
      const int moved = fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return Error(IoError::last_os_error());
      *f = Fd(moved);
    }
  }
  return std::make_pair(std::move(a), std::move(b));
}

std::optional<std::string> env_value(const std::vector<std::string>& env, const std::string& key) {
  for (const auto& e : env)
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  return std::nullopt;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_var) {
  std::string_view rest(path_var);
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// ---- ExitStatus

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
std::string ExitStatus::to_string() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    if (const char* abbrev = sigabbrev_np(*s)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status: " + std::to_string(raw);
}

// ---- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_(std::move(o.exit_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

// The reaper goes on watching the exit.
Child::~Child() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
}

void Child::release(std::chrono::milliseconds grace) {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (exit_ && !exit_->reap()) reaper().kill_after(exit_, std::chrono::steady_clock::now() + grace);
  exit_.reset();
  pid_ = -1;
}

Result<void> Child::kill() {
  if (!exit_) return ok();
  if (const int e = exit_->kill(); e != 0) return Error(IoError::from_errno(e));
  return ok();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!exit_) return Error(IoError::from_errno(ECHILD));
  std::lock_guard<std::mutex> lock(exit_->m);
  if (exit_->reap_locked() && exit_->status) return std::optional<ExitStatus>(exit_->status);
  if (exit_->error != 0) return Error(IoError::from_errno(exit_->error));
  return std::optional<ExitStatus>();
}

Result<ExitStatus> Child::wait() {
  stdin_.close();
  for (;;) {
    VELTRANE_TRY(ended, try_wait());
    if (ended) return *ended;
    // Until it ends; then whichever reaps it first keeps the status.
    if (exit_->pidfd.get() >= 0) {
      pollfd p{exit_->pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto ended = try_wait();
    if (!ended || *ended || std::chrono::steady_clock::now() >= deadline) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<Fd> Child::exit_fd() const {
  // A copy of the watched one: a pid opened anew might have been reaped and
  // reused already.
  if (!exit_ || exit_->pidfd.get() < 0) return Error(IoError::from_errno(exit_ ? ENOSYS : ECHILD));
  const int fd = ::fcntl(exit_->pidfd.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error(IoError::last_os_error());
  return Fd(fd);
}

std::optional<ExitStatus> ExitWatch::wait_for(std::chrono::milliseconds limit) const {
  if (!exit_) return std::nullopt;
  if (exit_->pidfd.get() >= 0) {
    pollfd p{exit_->pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(exit_->m);
  if (!exit_->reap_locked()) return std::nullopt;
  return exit_->status;
}

// ---- Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& a) {
  args_.insert(args_.end(), a.begin(), a.end());
  return *this;
}
Command& Command::env(std::string key, std::string value) {
  env_changes_[std::move(key)] = std::move(value);
  return *this;
}
Command& Command::env_remove(const std::string& key) {
  env_changes_[key] = std::nullopt;
  return *this;
}
Command& Command::env_clear() {
  clear_env_ = true;
  env_changes_.clear();
  return *this;
}
Command& Command::current_dir(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::set_stdin(Stdio s) {
  stdin_ = s;
  return *this;
}
Command& Command::set_stdout(Stdio s) {
  stdout_ = s;
  return *this;
}
Command& Command::set_stderr(Stdio s) {
  stderr_ = s;
  return *this;
}

Result<Child> Command::spawn() const {
  ignore_sigpipe();

  std::vector<std::string> env;
  if (!clear_env_) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [k, v] : env_changes_) {
    for (size_t i = 0; i < env.size();) {
      if (env[i].size() > k.size() && env[i].compare(0, k.size(), k) == 0 && env[i][k.size()] == '=') {
        env.erase(env.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    if (v) env.push_back(k + "=" + *v);
  }

  std::string path = program_;
  if (program_.find('/') == std::string::npos) {
    const auto path_var = env_value(env, "PATH");
    auto found = path_var ? find_in_path(program_, *path_var) : std::nullopt;
    if (!found) return Error(IoError::from_errno(ENOENT));
    path = *found;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Child child;
  Fd child_ends[3];
  const Stdio modes[3] = {stdin_.value_or(Stdio::Inherit), stdout_, stderr_};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Piped: {
        auto p = make_pipe();
        if (!p) return std::move(p).error();
        auto& [read_end, write_end] = *p;
        if (target == 0) {
          child_ends[0] = std::move(read_end);
          child.stdin_ = PipeWriter(std::move(write_end));
        } else {
          child_ends[target] = std::move(write_end);
          if (target == 1) child.stdout_ = PipeReader(std::move(read_end));
          else child.stderr_ = PipeReader(std::move(read_end));
        }
        posix_spawn_file_actions_adddup2(&fa, child_ends[target].get(), target);
        break;
      }
    }
  }
  // The child keeps only its three streams.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (cwd_) posix_spawn_file_actions_addchdir_np(&fa, cwd_->c_str());

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return Error(IoError::from_errno(rc));
  child.pid_ = pid;
  child.exit_ = std::make_shared<detail::ChildExit>(pid);
  reaper().watch(child.exit_);
  return child;
}

Result<Output> Command::output() const {
  Command c = *this;
  if (!c.stdin_) c.stdin_ = Stdio::Null;
  c.stdout_ = Stdio::Piped;
  c.stderr_ = Stdio::Piped;
  auto spawned = c.spawn();
  if (!spawned) return std::move(spawned).error();
  Child child = std::move(spawned).value();
  child.stdin_pipe().close();
  Output out;
  Result<std::string> err_data = std::string();
  std::thread err_thread([&] { err_data = child.stderr_pipe().read_to_end(); });
  auto out_data = child.stdout_pipe().read_to_end();
  err_thread.join();
  auto status = child.wait();
  if (!status) return std::move(status).error();
  if (!out_data) return std::move(out_data).error();
  if (!err_data) return std::move(err_data).error();
  out.status = *status;
  out.stdout_data = std::move(*out_data);
  out.stderr_data = std::move(*err_data);
  return out;
}

}  // namespace veltrane::process
