// The input watched while a request runs on the engine: the lines that
// arrive meanwhile are taken and kept for their turn (see Requests), and a
// Cancel that names the running request stops it through `stop`, then
// again every 100 ms until the request has ended, since a script's next
// statement, or a query the engine had not listed yet at the first stop,
// would run on. Whether the request stopped or ran to its end, its reply
// tells: the watch only says that the Cancel came.
//
// The watch has a thread of its own, started once and woken for each
// request. Without it (it could not be started) a Cancel is read in its
// turn, after the request it names has been answered, and stops nothing.
// `begin` and `end` come from the engine loop's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/process/pipe.hpp"
#include "requests.hpp"

namespace kestrun {

class CancelWatch {
 public:
  CancelWatch(Requests& requests, std::function<void()> stop);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch();

  // Starts the thread; the operating system's reason when it could not.
  std::optional<std::string> start();
  // The request `id` is about to run. True when its Cancel is here already:
  // then it is not to run at all, and no watch is begun.
  bool begin(const std::string& id);
  // The request has returned from the engine; the watch reads no more
  // input from here on. Gives whether its Cancel came.
  bool end();
  // Whether the running request's Cancel has come (from any thread).
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  void run();
  void watch(const std::string& id);

  Requests& requests_;
  std::function<void()> stop_;
  veltrane::process::Fd wake_read_;
  veltrane::process::Fd wake_write_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable changed_;
  std::string id_;
  bool asked_ = false;     // a request runs and is to be watched
  bool watching_ = false;  // the thread reads the input for it
  bool quitting_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kestrun
