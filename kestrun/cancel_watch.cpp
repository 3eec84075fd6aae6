#include "cancel_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kestrun {

namespace {

// How often a stop is made again while the cancelled request still runs.
constexpr int kStopAgainMs = 100;

}  // namespace

CancelWatch::CancelWatch(Requests& requests, std::function<void()> stop)
    : requests_(requests), stop_(std::move(stop)) {}

CancelWatch::~CancelWatch() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(m_);
    quitting_ = true;
    asked_ = false;
  }
  // Waiting for the timer or watching, the thread wakes to it.
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
  thread_.join();
}

std::optional<std::string> CancelWatch::start() {
  if (thread_.joinable()) return std::nullopt;
  if (!wake_read_.valid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::string(std::strerror(errno));
    wake_read_ = veltrane::process::Fd(fds[0]);
    wake_write_ = veltrane::process::Fd(fds[1]);
  }
  if (!timer_.valid()) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) return std::string(std::strerror(errno));
    timer_ = veltrane::process::Fd(timer);
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

bool CancelWatch::begin(const std::string& id) {
  // A Cancel read together with its request is in the buffer already.
  requests_.take_buffered();
  const bool here = requests_.cancel_arrived(id);
  cancelled_.store(here, std::memory_order_release);
  if (here) return true;
  // A thread that could not be started before (the process limit reached
  // for a while) is tried again.
  if (!thread_.joinable() && start().has_value()) return false;
  {
    std::lock_guard lock(m_);
    id_ = id;
    asked_ = true;
  }
  set_timer(kWatchAfter);
  return false;
}

bool CancelWatch::end() {
  if (thread_.joinable()) {
    set_timer(std::chrono::nanoseconds::zero());
    std::unique_lock lock(m_);
    // A request that ended before the timer, or before the thread took it
    // up, needs no wake.
    asked_ = false;
    if (watching_) {
      const char byte = 1;
      (void)!::write(wake_write_.get(), &byte, 1);
      changed_.wait(lock, [&] { return !watching_; });
    }
  }
  return cancelled();
}

void CancelWatch::set_timer(std::chrono::nanoseconds after) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(after);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(secs.count());
  spec.it_value.tv_nsec = static_cast<long>((after - secs).count());
  (void)::timerfd_settime(timer_.get(), 0, &spec, nullptr);
}

void CancelWatch::run() {
  for (;;) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char drained[16];
      while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
    }
    if (fds[1].revents != 0) {
      uint64_t expirations = 0;
      (void)!::read(timer_.get(), &expirations, sizeof expirations);
    }
    std::unique_lock lock(m_);
    if (quitting_) return;
    // A timer left from a request that has ended is passed over.
    if (!asked_) continue;
    watching_ = true;
    const std::string id = id_;
    lock.unlock();
    watch(id);
    lock.lock();
    watching_ = false;
    changed_.notify_all();
    if (quitting_) return;
  }
}

void CancelWatch::watch(const std::string& id) {
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {input_open ? requests_.fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, cancelled() ? kStopAgainMs : -1);
    if (n < 0 && errno != EINTR) input_open = false;  // only the wake is waited for then
    if (fds[0].revents != 0) {
      char drained[16];
      while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
      return;
    }
    if (n > 0 && fds[1].revents != 0) {
      input_open = requests_.take_arrived();
      if (!cancelled() && requests_.cancel_arrived(id)) {
        cancelled_.store(true, std::memory_order_release);
        stop_();
      }
    } else if (n == 0 && cancelled()) {
      stop_();
    }
  }
}

}  // namespace kestrun
