// The input watched while a request runs on the engine: the lines that
// arrive meanwhile are taken and kept for their turn (see Requests), and a
// Cancel that names the running request stops it through `stop`, then
// again every 100 ms until the request has ended, since a script's next
// statement, or a query the engine had not listed yet at the first stop,
// would run on. Whether the request stopped or ran to its end, its reply
// tells: the watch only says that the Cancel came.
//
// The watch has a thread of its own, started once. It is not woken for
// every request: `begin` arms a timer and `end` disarms it, and only a
// request still running when the timer goes off (kWatchAfter) is watched.
// Most requests end well before that, and cost neither thread a wake, a
// switch or a hand-over; a Cancel is then read in its turn, after a request
// that has ended anyway. Without the thread (it could not be started, and
// each request tries again) a Cancel is read in its turn, after the request
// it names has been answered, and stops nothing; the client stops waiting
// for such a request after a while. `begin` and `end` come from the engine
// loop's thread.
#pragma once

#include <atomic>
#include <chrono>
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
  // How long a request runs before its input is watched.
  static constexpr std::chrono::milliseconds kWatchAfter{5};

  CancelWatch(Requests& requests, std::function<void()> stop);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch();

  // Starts the thread, when it is not running; the operating system's
  // reason when it could not.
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
  // Sets the timer to go off after `after`; zero disarms it.
  void set_timer(std::chrono::nanoseconds after);

  Requests& requests_;
  std::function<void()> stop_;
  veltrane::process::Fd wake_read_;
  veltrane::process::Fd wake_write_;
  veltrane::process::Fd timer_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable changed_;
  std::string id_;
  bool asked_ = false;     // a request runs and is to be watched once the timer goes off
  bool watching_ = false;  // the thread reads the input for it
  bool quitting_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kestrun
