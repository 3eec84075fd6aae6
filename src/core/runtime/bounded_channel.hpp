// Bounded channel from a blocking thread to a coroutine: the sender waits
// while the channel is full, the receiver awaits the next item. Either side
// can close it; a closed channel wakes both, the receiver still takes the
// items already queued (unless the channel was closed with drop).
//
//   auto [tx, rx] = runtime::bounded_channel<Item>(32);
//   tx.send(item);                            // thread; false once closed
//   while (auto item = co_await rx.recv()) {} // nullopt: closed and empty
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/suspend.hpp"

namespace veltrane::runtime {

namespace detail {
template <class T>
struct BoundedState {
  explicit BoundedState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const size_t capacity;
  std::mutex m;
  std::condition_variable not_full;
  std::deque<T> items;
  bool closed = false;
  WakeFn waiter;

  // Marks the channel closed; `drop` also discards what is queued.
  void close(bool drop) {
    WakeFn wake;
    {
      std::lock_guard<std::mutex> lock(m);
      closed = true;
      if (drop) items.clear();
      wake = std::move(waiter);
      waiter = nullptr;
    }
    not_full.notify_all();
    if (wake) wake();
  }
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : s_(std::move(s)) {}
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&& o) noexcept {
    if (this != &o) {
      if (s_) s_->close(false);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BoundedSender() {
    if (s_) s_->close(false);
  }

  // Blocks while the channel is full; false when it is closed (the item is dropped).
  bool send(T value) {
    WakeFn wake;
    {
      std::unique_lock<std::mutex> lock(s_->m);
      s_->not_full.wait(lock, [&] { return s_->closed || s_->items.size() < s_->capacity; });
      if (s_->closed) return false;
      s_->items.push_back(std::move(value));
      wake = std::move(s_->waiter);
      s_->waiter = nullptr;
    }
    if (wake) wake();
    return true;
  }
  // Closes from the sending side and discards what is queued.
  void close_and_drop() {
    if (s_) s_->close(true);
  }
  // The same, callable from elsewhere (to wake a sender blocked in send).
  std::function<void()> closer() const {
    auto s = s_;
    return [s] {
      if (s) s->close(true);
    };
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> s_;
};

template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : s_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&&) noexcept = default;
  ~BoundedReceiver() {
    if (s_) s_->close(true);
  }

  // The next item; nullopt once the channel is closed and empty.
  // The wait keeps the state alive: a caller that gave up on it (a timed-out
  // receive) may drop the receiver while the wait is still parked.
  awaitable<std::optional<T>> recv() {
    auto state = s_;
    auto* s = state.get();
    co_await suspend_until([s](WakeFn wake) {
      std::unique_lock<std::mutex> lock(s->m);
      if (!s->items.empty() || s->closed) {
        lock.unlock();
        wake();
      } else {
        s->waiter = std::move(wake);
      }
    });
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lock(s->m);
      if (!s->items.empty()) {
        out.emplace(std::move(s->items.front()));
        s->items.pop_front();
      }
    }
    s->not_full.notify_one();
    co_return out;
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> s_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace veltrane::runtime
