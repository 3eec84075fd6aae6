/*
 * Keeps a one-shot flag and a callback list in state shared by all copies of a token. Callbacks,
 * awaiting coroutines and blocked threads all wait as entries in that list, which cancel empties
 * once. The mutex guards flag and list together, so a registration is either in the list or sees
 * the flag.
 */
#include "core/runtime/cancellation_token.hpp"

namespace veltrane::runtime {

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->fired) return;
    s_->fired = true;
    callbacks.swap(s_->callbacks);
  }
  // Runs without the lock, so a callback may use the token again; remove_callback no longer finds
  // entries taken here.
  for (auto& [id, cb] : callbacks) cb();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->fired;
}

uint64_t CancellationToken::on_cancel(std::function<void()> cb) const {
  {
    std::lock_guard<std::mutex> lock(s_->m);
    if (!s_->fired) {
      const uint64_t id = s_->next_id++;
      s_->callbacks.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void CancellationToken::remove_callback(uint64_t id) const {
  // Ids start at 1, so 0 marks a callback that already ran.
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(s_->m);
  auto& cbs = s_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

// Not a coroutine: the registration owns the shared state, so neither the
// token object nor a coroutine frame has to outlive the wait.
awaitable<void> CancellationToken::cancelled() const {
  return suspend_until([state = s_](WakeFn wake) {
    {
      std::lock_guard<std::mutex> lock(state->m);
      if (!state->fired) {
        state->callbacks.emplace_back(state->next_id++, std::move(wake));
        return;
      }
    }
    wake();
  });
}

void CancellationToken::wait_blocking() const {
  ThreadWaiter w;
  on_cancel(w.wake_fn());
  w.wait();
}

}  // namespace veltrane::runtime
