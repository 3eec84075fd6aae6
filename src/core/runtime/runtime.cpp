#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log/logger.hpp"

namespace veltrane::runtime {

namespace {

thread_local bool t_on_runtime = false;

class GlobalRuntime {
 public:
  GlobalRuntime()
      : ctx_(static_cast<int>(thread_count())), guard_(boost::asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < thread_count(); ++i) {
      std::thread([this] {
        t_on_runtime = true;
        ctx_.run();
      }).detach();
    }
  }
  // Never destroyed: tasks may still run while static objects go away at exit.
  Executor executor() { return ctx_.get_executor(); }

 private:
  static unsigned thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

GlobalRuntime& global() {
  static GlobalRuntime* rt = new GlobalRuntime();
  return *rt;
}

}  // namespace

Executor executor() { return global().executor(); }

bool on_runtime_thread() { return t_on_runtime; }

void report_task_exception(std::exception_ptr e, const char* where) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("veltrane::runtime", std::string(where) + " ended with an exception: " + ex.what());
  } catch (...) {
    log::error("veltrane::runtime", std::string(where) + " ended with an unknown exception");
  }
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

awaitable<void> fire_after(std::chrono::steady_clock::duration wait, CancellationToken token) {
  co_await sleep_for(wait);
  token.cancel();
}

}  // namespace veltrane::runtime
