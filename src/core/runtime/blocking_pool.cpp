#include "core/runtime/blocking_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/runtime/runtime.hpp"

namespace veltrane::runtime {

namespace {

// Grows a thread whenever no idle thread is left for a job (up to
// kMaxThreads), so a blocking call never waits behind another; idle threads
// leave after 10 s. An idle thread that was woken for a job stays counted in
// `idle_` until it runs, so a job counts only the idle threads not yet
// promised to the jobs queued before it.
class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;
  static constexpr auto kIdle = std::chrono::seconds(10);

  void submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
  }

  size_t threads() {
    std::lock_guard<std::mutex> lock(m_);
    return threads_;
  }

  size_t idle() {
    std::lock_guard<std::mutex> lock(m_);
    return idle_;
  }

 private:
  void worker() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
      if (jobs_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(lock, kIdle, [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_task_exception(std::current_exception(), "blocking job");
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool();  // outlives static destruction
  return *p;
}

}  // namespace

void run_blocking_detached(std::function<void()> job) { pool().submit(std::move(job)); }
size_t blocking_pool_threads() { return pool().threads(); }
size_t blocking_pool_idle_threads() { return pool().idle(); }

}  // namespace veltrane::runtime
