// Fair asynchronous reader-writer lock around a value. Coroutines await
// read()/write(); blocking threads call blocking_read()/blocking_write().
// Guards release on destruction and must not outlive the lock.
//
//   auto guard = co_await state->connection_manager.write();
//   guard->insert(...);
#pragma once

#include <optional>
#include <utility>

#include "core/runtime/fair_lock.hpp"

namespace veltrane::runtime {

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... args) : value_(std::forward<A>(args)...) {}

  template <bool Exclusive>
  class Guard {
   public:
    using Ref = std::conditional_t<Exclusive, T&, const T&>;
    using Ptr = std::conditional_t<Exclusive, T*, const T*>;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    Ref operator*() const { return lock_->value_; }
    Ptr operator->() const { return &lock_->value_; }
    // Releases early.
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.release(Exclusive);
    }

   private:
    friend class RwLock;
    explicit Guard(RwLock* l) : lock_(l) {}
    RwLock* lock_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  awaitable<ReadGuard> read() {
    co_await core_.acquire(false);
    co_return ReadGuard(this);
  }
  awaitable<WriteGuard> write() {
    co_await core_.acquire(true);
    co_return WriteGuard(this);
  }
  ReadGuard blocking_read() {
    core_.acquire_blocking(false);
    return ReadGuard(this);
  }
  WriteGuard blocking_write() {
    core_.acquire_blocking(true);
    return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  FairLock core_;
  T value_;
};

}  // namespace veltrane::runtime
