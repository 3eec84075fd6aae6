// Fair asynchronous mutex around a value, lockable from coroutines (lock())
// and from blocking threads (blocking_lock()) alike. Waiters are served in
// arrival order. The guard releases on destruction.
#pragma once

#include <optional>
#include <utility>

#include "core/runtime/fair_lock.hpp"

namespace veltrane::runtime {

template <class T>
class AsyncMutex {
 public:
  template <class... A>
  explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->core_.release(true);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  awaitable<Guard> lock() {
    co_await core_.acquire(true);
    co_return Guard(this);
  }
  Guard blocking_lock() {
    core_.acquire_blocking(true);
    return Guard(this);
  }
  // The value without the lock: only for a T that never changes once built
  // and is read through const access alone.
  const T& unlocked_view() const { return value_; }
  std::optional<Guard> try_lock() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return Guard(this);
  }

 private:
  FairLock core_;
  T value_;
};

}  // namespace veltrane::runtime
