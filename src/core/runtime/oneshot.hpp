// One-shot channel: one value from a sender to a receiver, across threads.
// The receiver gets std::nullopt when the sender is dropped without sending.
//
//   auto [tx, rx] = runtime::oneshot<Result<Reply>>();
//   tx.send(reply);                       // any thread, never blocks
//   std::optional<Result<Reply>> r = co_await rx.recv();
//   auto r = co_await rx.recv_unless(token);  // nullopt: the token fired first
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/suspend.hpp"

namespace veltrane::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool cancelled = false;  // recv_unless's token fired before the value came
  WakeFn waiter;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // false when the receiver is gone (the value is dropped) or already sent.
  bool send(T value) {
    if (!s_) return false;
    WakeFn wake;
    bool delivered = false;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      if (!s_->receiver_gone && !s_->value) {
        s_->value.emplace(std::move(value));
        delivered = true;
      }
      s_->sender_gone = true;
      wake = std::move(s_->waiter);
      s_->waiter = nullptr;
    }
    s_.reset();
    if (wake) wake();
    return delivered;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    WakeFn wake;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->sender_gone = true;
      wake = std::move(s_->waiter);
      s_->waiter = nullptr;
    }
    s_.reset();
    if (wake) wake();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    s_->receiver_gone = true;
    s_->waiter = nullptr;
  }

  // The value, or nullopt when the sender went away without sending.
  awaitable<std::optional<T>> recv() {
    co_await suspend_until([this](WakeFn wake) {
      std::unique_lock<std::mutex> lock(s_->m);
      if (s_->value || s_->sender_gone) {
        lock.unlock();
        wake();
      } else {
        s_->waiter = std::move(wake);
      }
    });
    co_return take();
  }
  // The same as recv(), raced against `token` in one wait: nullopt when the
  // token fired first (at once when it already had), else what recv() gives.
  // A wait given up before does not end this one.
  awaitable<std::optional<std::optional<T>>> recv_unless(const CancellationToken& token) {
    if (token.is_cancelled()) co_return std::nullopt;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->cancelled = false;
    }
    std::function<void()> on_fire = [s = s_] {
      WakeFn wake;
      {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->value || s->sender_gone) return;
        s->cancelled = true;
        wake = std::move(s->waiter);
        s->waiter = nullptr;
      }
      if (wake) wake();
    };
    const uint64_t id = token.on_cancel(on_fire);
    detail::OneshotState<T>* state = s_.get();
    co_await suspend_until([state](WakeFn wake) {
      std::unique_lock<std::mutex> lock(state->m);
      if (state->value || state->sender_gone || state->cancelled) {
        lock.unlock();
        wake();
      } else {
        state->waiter = std::move(wake);
      }
    });
    token.remove_callback(id);
    {
      std::lock_guard<std::mutex> lock(s_->m);
      if (s_->cancelled && !s_->value) co_return std::nullopt;
    }
    co_return std::optional<std::optional<T>>(take());
  }
  std::optional<T> blocking_recv() {
    ThreadWaiter w;
    {
      std::unique_lock<std::mutex> lock(s_->m);
      if (!s_->value && !s_->sender_gone) {
        s_->waiter = w.wake_fn();
        lock.unlock();
        w.wait();
      }
    }
    return take();
  }
  // Without waiting: the value if it is there.
  std::optional<T> try_recv() { return take(); }

 private:
  std::optional<T> take() {
    std::lock_guard<std::mutex> lock(s_->m);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace veltrane::runtime
