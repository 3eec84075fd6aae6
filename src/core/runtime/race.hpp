// A race of a piece of work against a cancellation token: whichever ends
// first decides. A token that fired before the race means the work never
// starts. When the token wins, the work is detached: it keeps running on its
// executor to its own end and its result is dropped (nothing waits for it).
//
//   auto r = co_await runtime::race(run_query(sql), token);   // std::optional<T>
//   auto q = co_await runtime::race_result(run_query(sql), token);
//   // Result<T>; OperationCancelledByUser when the token won
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/result.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/suspend.hpp"

namespace veltrane::runtime {

namespace detail {

template <class T>
struct RaceState {
  std::mutex m;
  bool done = false;
  bool cancelled = false;
  std::optional<T> value;  // T = void: unused
  std::exception_ptr error;
  WakeFn waiter;

  void finish(auto&& set) {
    WakeFn wake;
    {
      std::lock_guard<std::mutex> lock(m);
      if (done) return;
      done = true;
      set();
      wake = std::move(waiter);
      waiter = nullptr;
    }
    if (wake) wake();
  }
};

template <class T>
awaitable<void> race_runner(std::shared_ptr<RaceState<T>> st, awaitable<T> work) {
  try {
    T v = co_await std::move(work);
    st->finish([&] { st->value.emplace(std::move(v)); });
  } catch (...) {
    auto e = std::current_exception();
    st->finish([&] { st->error = e; });
  }
}

inline awaitable<void> race_runner_void(std::shared_ptr<RaceState<bool>> st, awaitable<void> work) {
  try {
    co_await std::move(work);
    st->finish([&] { st->value.emplace(true); });
  } catch (...) {
    auto e = std::current_exception();
    st->finish([&] { st->error = e; });
  }
}

// Lambdas that own something are built as named locals: g++ 12 may destroy
// such temporaries twice when they sit in a coroutine's co_await expression.
template <class T>
awaitable<void> await_race(std::shared_ptr<RaceState<T>> st, const CancellationToken& token) {
  std::function<void()> on_fire = [st] { st->finish([&] { st->cancelled = true; }); };
  const uint64_t id = token.on_cancel(on_fire);
  RaceState<T>* state = st.get();
  co_await suspend_until([state](WakeFn wake) {
    std::unique_lock<std::mutex> lock(state->m);
    if (state->done) {
      lock.unlock();
      wake();
    } else {
      state->waiter = std::move(wake);
    }
  });
  token.remove_callback(id);
}

}  // namespace detail

// The work's value, or nullopt when the token fired first. The work's
// exception, if it won by throwing, is rethrown here.
template <class T>
awaitable<std::optional<T>> race(awaitable<T> work, CancellationToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto st = std::make_shared<detail::RaceState<T>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, detail::race_runner<T>(st, std::move(work)), boost::asio::detached);
  co_await detail::await_race(st, token);
  std::lock_guard<std::mutex> lock(st->m);
  if (st->error) std::rethrow_exception(st->error);
  if (st->cancelled) co_return std::nullopt;
  co_return std::move(st->value);
}

// true when the work finished, false when the token fired first.
inline awaitable<bool> race(awaitable<void> work, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto st = std::make_shared<detail::RaceState<bool>>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, detail::race_runner_void(st, std::move(work)), boost::asio::detached);
  co_await detail::await_race(st, token);
  std::lock_guard<std::mutex> lock(st->m);
  if (st->error) std::rethrow_exception(st->error);
  co_return !st->cancelled;
}

// Result form: a fired token gives Error::OperationCancelledByUser.
template <class T>
awaitable<Result<T>> race_result(awaitable<Result<T>> work, CancellationToken token) {
  auto r = co_await race(std::move(work), std::move(token));
  if (!r) co_return Error::operation_cancelled_by_user();
  co_return std::move(*r);
}

}  // namespace veltrane::runtime
