// The one suspension primitive the run time's synchronisation types share:
// a coroutine hands a wake function to `reg`, and resumes (on its own
// executor) once that function is called, from any thread, exactly once.
// Blocking threads use ThreadWaiter for the same role.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::runtime {

using boost::asio::awaitable;
using WakeFn = std::function<void()>;

namespace detail {
inline thread_local int t_resume_inline = 0;
}  // namespace detail

// While one lives, a task this thread wakes through suspend_until resumes at
// once inside the waking call, on this thread, instead of being queued for
// any thread of its executor: for a waker that has nothing more urgent to do
// (a reader thread between two reads), so that the woken task skips the
// queue and a hand-over between threads. The task's later waits resume on
// its executor as usual. The waker must hold no lock the task may take.
class ResumeInline {
 public:
  ResumeInline() { ++detail::t_resume_inline; }
  ~ResumeInline() { --detail::t_resume_inline; }
  ResumeInline(const ResumeInline&) = delete;
  ResumeInline& operator=(const ResumeInline&) = delete;
};

// Not a coroutine itself: callers pass lambdas straight in (g++ 12
// destroys lambda and brace-initialised temporaries twice when they are
// passed by value to a coroutine, so the run time never asks for that).
template <class Register>
awaitable<void> suspend_until(Register reg) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [reg = std::move(reg)](auto handler) mutable {
        using H = decltype(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        auto slot = std::make_shared<std::optional<H>>(std::move(handler));
        reg(WakeFn([slot, ex]() {
          auto resume = [slot]() {
            if (!*slot) return;
            H h = std::move(**slot);
            slot->reset();
            std::move(h)();
          };
          if (detail::t_resume_inline > 0) {
            // The woken task's own wakes are queued as usual.
            const int outer = std::exchange(detail::t_resume_inline, 0);
            struct Restore {
              int outer;
              ~Restore() { detail::t_resume_inline = outer; }
            } restore{outer};
            resume();
          } else {
            boost::asio::post(ex, std::move(resume));
          }
        }));
      },
      boost::asio::use_awaitable);
}

// A blocked thread's side of a wake-up.
class ThreadWaiter {
 public:
  WakeFn wake_fn() {
    auto s = state_;
    return [s]() {
      std::lock_guard<std::mutex> lock(s->m);
      s->woken = true;
      s->cv.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->woken; });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrane::runtime
