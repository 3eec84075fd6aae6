#include "core/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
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

namespace {

// Children dropped or released before they were reaped: polled with
// waitpid(pid, WNOHANG) on their own pids until each has ended. A released
// child still running at its deadline is killed; its pid cannot have been
// reused, since it is only given up once reaped.
class Reaper {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  void add(pid_t pid, Deadline kill_at = std::nullopt) {
    std::lock_guard<std::mutex> lock(m_);
    children_.push_back({pid, kill_at});
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    pid_t pid;
    Deadline kill_at;
  };

  void run() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < children_.size();) {
        Entry& c = children_[i];
        int st = 0;
        const pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid || (r < 0 && errno == ECHILD)) {
          c = children_.back();
          children_.pop_back();
          continue;
        }
        if (c.kill_at && *c.kill_at <= now) {
          ::kill(c.pid, SIGKILL);
          c.kill_at.reset();
        }
        ++i;
      }
      if (children_.empty()) {
        cv_.wait(lock, [&] { return !children_.empty(); });
      } else {
        cv_.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> children_;
  bool running_ = false;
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
      status_(o.status_),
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

Child::~Child() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (pid_ <= 0 || status_) return;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) reaper().add(pid_);
  pid_ = -1;
}

void Child::release(std::chrono::milliseconds grace) {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (pid_ <= 0 || status_) return;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == 0) reaper().add(pid_, std::chrono::steady_clock::now() + grace);
  pid_ = -1;
}

Result<void> Child::kill() {
  if (pid_ <= 0 || status_) return ok();
  // The pid stays ours until it is reaped, so this cannot hit another process.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Error(IoError::last_os_error());
  return ok();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = ExitStatus{st};
      return std::optional<ExitStatus>(status_);
    }
    if (errno != EINTR) return Error(IoError::last_os_error());
  }
}

Result<ExitStatus> Child::wait() {
  stdin_.close();
  if (status_) return *status_;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = ExitStatus{st};
      return *status_;
    }
    if (r < 0 && errno != EINTR) return Error(IoError::last_os_error());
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
  const long fd = ::syscall(SYS_pidfd_open, pid_, 0);  // close-on-exec by default
  if (fd < 0) return Error(IoError::last_os_error());
  return Fd(static_cast<int>(fd));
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
