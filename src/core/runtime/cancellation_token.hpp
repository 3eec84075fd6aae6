// Cancellation token: copies share one state (a clone is a copy); it fires
// once, from any thread; coroutines can await the firing, and callbacks can
// be attached (run once on the firing thread, or at once if already fired).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/suspend.hpp"

namespace veltrane::runtime {

class CancellationToken {
 public:
  CancellationToken();

  // Fires the token; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token has fired.
  awaitable<void> cancelled() const;
  // Blocks the calling thread until the token fires.
  void wait_blocking() const;

  // `cb` runs once when the token fires (now, if it already has).
  // Returns an id for remove_callback; 0 when it ran at once.
  uint64_t on_cancel(std::function<void()> cb) const;
  void remove_callback(uint64_t id) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.s_ == b.s_; }

 private:
  struct State {
    std::mutex m;
    bool fired = false;
    uint64_t next_id = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> s_;
};

}  // namespace veltrane::runtime
