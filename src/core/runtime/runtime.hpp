// The global multi-threaded run time: C++20 coroutines (awaitable<T>) on a
// Boost.Asio thread pool created on first use.
//
//   runtime::spawn(do_work(args));                 // started and let go
//   auto v = runtime::block_on(compute());         // from a non-runtime thread
//   co_await runtime::sleep_for(std::chrono::milliseconds(50));
//
// A spawned task's escaping exception is logged and dropped; it never
// reaches another task or thread.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/cancellation_token.hpp"

namespace veltrane::runtime {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

// Executor of the global pool.
Executor executor();
// True on one of the global pool's threads.
bool on_runtime_thread();
// Logs an exception that escaped a task.
void report_task_exception(std::exception_ptr e, const char* where);

namespace detail {
// Asio's completion for awaitable<T> needs a default-constructible T
// (Result<T> is not): results travel wrapped in an optional.
template <class T>
awaitable<std::optional<T>> wrap_optional(awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
template <class T>
awaitable<void> discard_result(awaitable<T> task) {
  (void)co_await std::move(task);
}
}  // namespace detail

// Starts `task` on `ex` (default: the global pool) and lets it go.
inline void spawn_on(const Executor& ex, awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_task_exception(e, "spawned task");
  });
}
template <class T>
void spawn_on(const Executor& ex, awaitable<T> task) {
  spawn_on(ex, detail::discard_result<T>(std::move(task)));
}
template <class T>
void spawn(awaitable<T> task) {
  spawn_on(executor(), std::move(task));
}

// Runs `task` on the global pool and blocks the calling thread until it
// ends (its exception, if any, is rethrown here). Not for runtime threads.
template <class T>
T block_on(awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
  } else {
    auto fut = boost::asio::co_spawn(executor(), detail::wrap_optional<T>(std::move(task)), boost::asio::use_future);
    return std::move(*fut.get());
  }
}

// Runs `task` on `ex` and awaits it from the current coroutine.
template <class T>
awaitable<T> run_on(const Executor& ex, awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(ex, std::move(task), boost::asio::use_awaitable);
  } else {
    auto r = co_await boost::asio::co_spawn(ex, detail::wrap_optional<T>(std::move(task)), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Cancels `token` once `wait` has passed: a deadline for whoever races it.
awaitable<void> fire_after(std::chrono::steady_clock::duration wait, CancellationToken token);

}  // namespace veltrane::runtime
