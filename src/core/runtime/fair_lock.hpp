// First-come-first-served shared/exclusive lock state behind RwLock and
// AsyncMutex. A request that cannot be granted joins one FIFO queue; a
// release hands the lock to the head of the queue (a writer alone, or the
// run of readers at the head), so a waiting writer holds back every reader
// that comes after it.
#pragma once

#include <deque>
#include <mutex>

#include "core/runtime/suspend.hpp"

namespace veltrane::runtime {

class FairLock {
 public:
  bool try_acquire(bool exclusive);
  // Grants at once (returns true) or queues `wake`, called once the lock
  // has been handed to this request.
  bool acquire_or_enqueue(bool exclusive, WakeFn wake);
  void release(bool exclusive);

  awaitable<void> acquire(bool exclusive);
  void acquire_blocking(bool exclusive);

 private:
  struct Entry {
    bool exclusive;
    WakeFn wake;
  };
  bool grantable(bool exclusive) const;
  std::mutex m_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> queue_;
};

}  // namespace veltrane::runtime
