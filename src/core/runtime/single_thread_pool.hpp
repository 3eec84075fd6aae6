// A pool of exactly one thread to which tasks are pinned (for tasks that do
// blocking reads in a loop, like a child's output reader). Destruction stops
// the loop and joins the thread; from the pool's own thread it detaches.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/runtime.hpp"

namespace veltrane::runtime {

class SingleThreadPool {
 public:
  explicit SingleThreadPool(std::string name);
  ~SingleThreadPool();
  SingleThreadPool(const SingleThreadPool&) = delete;
  SingleThreadPool& operator=(const SingleThreadPool&) = delete;

  Executor executor();
  bool on_pool_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Pins `task` to this pool's thread and lets it go.
  template <class T>
  void spawn(awaitable<T> task) {
    spawn_on(executor(), std::move(task));
  }

  // Stops accepting work and ends the loop once queued handlers ran.
  void stop();

 private:
  std::string name_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace veltrane::runtime
