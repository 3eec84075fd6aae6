#include "core/runtime/fair_lock.hpp"

#include <vector>

namespace veltrane::runtime {

bool FairLock::grantable(bool exclusive) const {
  if (writer_ || !queue_.empty()) return false;
  return exclusive ? readers_ == 0 : true;
}

bool FairLock::try_acquire(bool exclusive) {
  std::lock_guard<std::mutex> lock(m_);
  if (!grantable(exclusive)) return false;
  if (exclusive) writer_ = true;
  else ++readers_;
  return true;
}

bool FairLock::acquire_or_enqueue(bool exclusive, WakeFn wake) {
  std::lock_guard<std::mutex> lock(m_);
  if (grantable(exclusive)) {
    if (exclusive) writer_ = true;
    else ++readers_;
    return true;
  }
  queue_.push_back({exclusive, std::move(wake)});
  return false;
}

void FairLock::release(bool exclusive) {
  std::vector<WakeFn> wake;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (exclusive) writer_ = false;
    else --readers_;
    // Hand the lock over in arrival order: one writer, or the readers at
    // the head of the queue up to the next writer.
    while (!queue_.empty()) {
      Entry& head = queue_.front();
      if (head.exclusive) {
        if (writer_ || readers_ > 0) break;
        writer_ = true;
      } else {
        if (writer_) break;
        ++readers_;
      }
      wake.push_back(std::move(head.wake));
      queue_.pop_front();
      if (writer_) break;
    }
  }
  for (auto& w : wake) w();
}

awaitable<void> FairLock::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  co_await suspend_until([this, exclusive](WakeFn wake) {
    if (acquire_or_enqueue(exclusive, wake)) wake();
  });
}

void FairLock::acquire_blocking(bool exclusive) {
  if (try_acquire(exclusive)) return;
  ThreadWaiter w;
  if (acquire_or_enqueue(exclusive, w.wake_fn())) return;
  w.wait();
}

}  // namespace veltrane::runtime
