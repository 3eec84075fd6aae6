// The pool for blocking calls (driver calls, file and pipe I/O): threads are
// added on demand (up to 512) and leave after 10 s idle, so a long call
// never holds up another. A call abandoned by its awaiter (the loser of a
// race) is detached: it runs to its end and its result is dropped.
//
//   int rows = co_await runtime::blocking([&] { return db.count(); });
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::runtime {

using boost::asio::awaitable;

// Runs `job` on a blocking-pool thread (fire and forget).
void run_blocking_detached(std::function<void()> job);
// Threads currently alive in the pool (for tests and diagnostics).
size_t blocking_pool_threads();
// Threads waiting for a job (for tests and diagnostics).
size_t blocking_pool_idle_threads();

namespace detail {

template <class R, class F>
awaitable<R> blocking_impl(std::shared_ptr<F> owned) {
  // The initiation lambdas below sit inside co_await expressions, so they
  // capture only a raw pointer (g++ 12 may destroy such temporaries twice).
  // The frame keeps `owned` alive until the job has posted its completion.
  F* fn = owned.get();
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [fn](auto handler) {
          using H = decltype(handler);
          auto h = std::make_shared<std::optional<H>>(std::move(handler));
          auto ex = boost::asio::get_associated_executor(**h);
          run_blocking_detached([h, ex, fn]() {
            std::exception_ptr e;
            try {
              (*fn)();
            } catch (...) {
              e = std::current_exception();
            }
            boost::asio::post(ex, [h, e]() mutable { std::move(**h)(e); });
          });
        },
        boost::asio::use_awaitable);
  } else {
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<R>)>(
        [fn](auto handler) {
          using H = decltype(handler);
          auto h = std::make_shared<std::optional<H>>(std::move(handler));
          auto ex = boost::asio::get_associated_executor(**h);
          run_blocking_detached([h, ex, fn]() {
            std::exception_ptr e;
            std::optional<R> r;
            try {
              r.emplace((*fn)());
            } catch (...) {
              e = std::current_exception();
            }
            boost::asio::post(ex, [h, e, r = std::move(r)]() mutable { std::move(**h)(e, std::move(r)); });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes with its result (or exception)
// on the awaiting coroutine's executor. Not a coroutine itself, so `f` may
// be a lambda written in place.
template <class F>
awaitable<std::invoke_result_t<F&>> blocking(F f) {
  auto fn = std::make_shared<F>(std::move(f));
  return detail::blocking_impl<std::invoke_result_t<F&>, F>(std::move(fn));
}

}  // namespace veltrane::runtime
