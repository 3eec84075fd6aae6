#include <gtest/gtest.h>

#include "core/runtime/async_mutex.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/rw_lock.hpp"

using namespace veltrane;
using namespace veltrane::runtime;

namespace {
awaitable<int> smoke(RwLock<int>& lock, AsyncMutex<int>& m) {
  {
    auto g = co_await lock.write();
    *g = 3;
  }
  auto r = co_await lock.read();
  auto mg = co_await m.lock();
  int b = co_await blocking([] { return 4; });
  auto [tx, rx] = oneshot<int>();
  tx.send(5);
  auto v = co_await rx.recv();
  CancellationToken token;
  auto raced = co_await race(blocking([] { return 6; }), token);
  auto rr = co_await race_result([]() -> awaitable<Result<int>> { co_return 1; }(), token);
  co_return *r + *mg + b + *v + *raced + *rr;
}
}  // namespace

TEST(Runtime, Smoke) {
  RwLock<int> lock(0);
  AsyncMutex<int> m(1);
  EXPECT_EQ(block_on(smoke(lock, m)), 3 + 1 + 4 + 5 + 6 + 1);
}
