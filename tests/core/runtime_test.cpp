#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/async_mutex.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/single_thread_pool.hpp"

using namespace veltrane;
using namespace veltrane::runtime;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 5000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct Order {
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(m);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(m);
    return seen;
  }
};

awaitable<void> take_write(RwLock<int>& lock, Order& order, std::string name) {
  auto g = co_await lock.write();
  order.add(name);
  *g += 1;
}
awaitable<void> take_read(RwLock<int>& lock, Order& order, std::string name) {
  auto g = co_await lock.read();
  order.add(name);
}

}  // namespace

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  RwLock<int> lock(0);
  Order order;
  auto first = lock.blocking_read();
  std::string w = "writer", r1 = "reader1", r2 = "reader2";
  // The tasks hold guards of `lock` until they end, so the test waits for
  // them before `lock` goes out of scope.
  std::vector<std::future<void>> tasks;
  tasks.push_back(boost::asio::co_spawn(executor(), take_write(lock, order, std::move(w)), boost::asio::use_future));
  // Once the writer queues, even a non-blocking read is refused.
  ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); }));
  tasks.push_back(boost::asio::co_spawn(executor(), take_read(lock, order, std::move(r1)), boost::asio::use_future));
  tasks.push_back(boost::asio::co_spawn(executor(), take_read(lock, order, std::move(r2)), boost::asio::use_future));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(order.get().empty());
  first.unlock();
  for (auto& t : tasks) t.get();
  auto seen = order.get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "writer");
  EXPECT_EQ(*lock.blocking_read(), 1);
}

TEST(AsyncMutex, SharedBetweenBlockingThreadsAndTasks) {
  AsyncMutex<int> m(0);
  constexpr int kEach = 200;
  auto task = [&]() -> awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      auto g = co_await m.lock();
      int v = *g;
      std::this_thread::yield();
      *g = v + 1;
    }
  };
  std::vector<std::future<void>> futures;
  for (int t = 0; t < 3; ++t)
    futures.push_back(boost::asio::co_spawn(executor(), task(), boost::asio::use_future));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto g = m.blocking_lock();
        int v = *g;
        std::this_thread::yield();
        *g = v + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& f : futures) f.get();
  EXPECT_EQ(*m.blocking_lock(), 6 * kEach);
}

TEST(Oneshot, ValueAcrossThreadsAndDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send("hello");
    });
    auto v = block_on([&]() -> awaitable<std::optional<std::string>> { co_return co_await rx.recv(); }());
    t.join();
    EXPECT_EQ(v, "hello");
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
  }
}

TEST(Oneshot, ReceiveUnlessATokenFires) {
  using Got = std::optional<std::optional<int>>;
  const auto receive = [](OneshotReceiver<int>& rx, CancellationToken token) {
    return block_on([&]() -> awaitable<Got> { co_return co_await rx.recv_unless(token); }());
  };
  {  // the value first, sent while the receiver waits
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send(4);
    });
    EXPECT_EQ(receive(rx, CancellationToken()), Got(4));
    t.join();
  }
  {  // the sender gone without a value
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(receive(rx, CancellationToken()), Got(std::optional<int>()));
  }
  {  // the token fires while waiting; a value sent later is not taken
    auto [tx, rx] = oneshot<int>();
    CancellationToken token;
    std::thread t([token] {
      std::this_thread::sleep_for(10ms);
      token.cancel();
    });
    EXPECT_EQ(receive(rx, token), std::nullopt);
    t.join();
    EXPECT_TRUE(tx.send(5));
  }
  {  // a token that had fired: no wait, even with a value there
    auto [tx, rx] = oneshot<int>();
    tx.send(6);
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(receive(rx, token), std::nullopt);
  }
}

TEST(ResumeInline, AWokenTaskRunsInsideTheWakingCallOnItsThread) {
  // A task parked on a one-shot channel; it notes the thread it resumed on.
  struct Parked {
    OneshotSender<int> tx;
    std::shared_ptr<std::atomic<std::thread::id>> woken_on;
  };
  const auto park = [] {
    auto [tx, rx] = oneshot<int>();
    auto woken_on = std::make_shared<std::atomic<std::thread::id>>();
    auto waiter = [](OneshotReceiver<int> r, std::shared_ptr<std::atomic<std::thread::id>> on) -> awaitable<void> {
      (void)co_await r.recv();
      on->store(std::this_thread::get_id());
    };
    auto waiting = waiter(std::move(rx), woken_on);
    spawn(std::move(waiting));
    std::this_thread::sleep_for(20ms);  // the waiter is parked
    return Parked{std::move(tx), woken_on};
  };
  // The waker is itself a task, so that its thread runs the pool.
  const auto wake_from_task = [&park](bool inline_resume) {
    Parked p = park();
    auto woken_on = p.woken_on;
    return block_on([&, tx = std::move(p.tx)]() mutable -> awaitable<bool> {
      const auto self = std::this_thread::get_id();
      if (inline_resume) {
        ResumeInline now;
        tx.send(1);
      } else {
        tx.send(1);
      }
      // Resumed already, on this thread, only when asked for.
      co_return woken_on->load() == self;
    }());
  };
  EXPECT_TRUE(wake_from_task(true));
  EXPECT_FALSE(wake_from_task(false));

  // A thread of its own that runs no executor (a reader's) runs the woken
  // task inside the waking call too.
  {
    Parked p = park();
    auto woken_on = p.woken_on;
    bool ran_inside = false;
    std::thread waker([&, tx = std::move(p.tx)]() mutable {
      ResumeInline now;
      tx.send(1);
      ran_inside = woken_on->load() == std::this_thread::get_id();
    });
    waker.join();
    EXPECT_TRUE(ran_inside);
  }

  // What the woken task wakes in turn is queued as usual: it may take a
  // lock that its own waker still holds.
  auto [first_tx, first_rx] = oneshot<int>();
  auto [second_tx, second_rx] = oneshot<int>();
  auto second_done = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::mutex>();
  auto relay = [](OneshotReceiver<int> in, OneshotSender<int> out,
                  std::shared_ptr<std::mutex> held) -> awaitable<void> {
    (void)co_await in.recv();
    std::lock_guard lock(*held);  // what the next task takes too
    out.send(2);
  };
  auto last = [](OneshotReceiver<int> in, std::shared_ptr<std::mutex> held,
                 std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
    (void)co_await in.recv();
    std::lock_guard lock(*held);
    done->store(true);
  };
  auto relaying = relay(std::move(first_rx), std::move(second_tx), held);
  auto ending = last(std::move(second_rx), held, second_done);
  spawn(std::move(relaying));
  spawn(std::move(ending));
  std::this_thread::sleep_for(20ms);
  block_on([&, tx = std::move(first_tx)]() mutable -> awaitable<void> {
    ResumeInline now;
    tx.send(1);
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return second_done->load(); }));
}

TEST(Race, TokenWinsAndTheWorkIsDetached) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  CancellationToken token;
  auto slow = [started, finished, release]() -> int {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(1ms);
    finished->store(true);
    return 7;
  };
  std::thread canceller([&] {
    eventually([&] { return started->load(); });
    token.cancel();
  });
  auto r = block_on(race_result(
      [&]() -> awaitable<Result<int>> { co_return co_await blocking(slow); }(), token));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::OperationCancelledByUser));
  // The race did not wait for the loser: it is still running.
  EXPECT_FALSE(finished->load());
  release->store(true);
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(Race, WorkWinsOrNeverStarts) {
  CancellationToken token;
  auto v = block_on(race([]() -> awaitable<int> { co_return 5; }(), token));
  EXPECT_EQ(v, 5);

  auto ran = std::make_shared<std::atomic<bool>>(false);
  token.cancel();
  token.cancel();  // fires once; a second call changes nothing
  EXPECT_TRUE(token.is_cancelled());
  auto none = block_on(race(
      [ran]() -> awaitable<int> {
        ran->store(true);
        co_return 1;
      }(),
      token));
  EXPECT_FALSE(none.has_value());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran->load());

  // A copy shares the state; awaiting a fired token completes at once.
  CancellationToken a;
  CancellationToken b = a;
  int calls = 0;
  a.on_cancel([&] { ++calls; });
  b.cancel();
  EXPECT_EQ(calls, 1);
  block_on(a.cancelled());
}

TEST(SingleThreadPool, TasksStayOnItsThread) {
  SingleThreadPool pool("reader");
  std::atomic<int> on_pool{0};
  auto task = [&]() -> awaitable<int> {
    if (pool.on_pool_thread()) ++on_pool;
    co_await sleep_for(1ms);
    if (pool.on_pool_thread()) ++on_pool;
    co_return 1;
  };
  auto f = boost::asio::co_spawn(pool.executor(), task(), boost::asio::use_future);
  EXPECT_EQ(f.get(), 1);
  EXPECT_EQ(on_pool.load(), 2);
}

TEST(Blocking, InPlaceLambdasOwningValuesAndExceptions) {
  auto job = [](std::string id) {
    return blocking([id = std::move(id)] { return id.size(); });
  };
  std::string id(100, 'x');
  EXPECT_EQ(block_on(job(std::move(id))), 100u);
  auto boom = []() -> awaitable<int> {
    // Named first: an owning lambda written inside a coroutine's co_await is
    // destroyed twice by g++ 12.
    auto fail = [s = std::string(50, 'y')]() -> int { throw std::runtime_error(s); };
    co_return co_await blocking(std::move(fail));
  };
  EXPECT_THROW(block_on(boom()), std::runtime_error);
  block_on(blocking([v = std::vector<int>(10, 1)] { EXPECT_EQ(v.size(), 10u); }));
}

// Jobs submitted while earlier ones have woken the idle threads but not yet
// started must get threads of their own: every job here waits until all of
// them run at once, so a job left queued behind another keeps them all
// waiting.
TEST(Blocking, MoreBlockingJobsThanIdleThreadsAllRunAtOnce) {
  constexpr int kWarm = 2;
  // Shared with the jobs: a job left queued by the fault runs after the test.
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool all_met(int total, std::chrono::seconds wait) {
      std::unique_lock<std::mutex> l(m);
      return cv.wait_for(l, wait, [&] { return started >= total; });
    }
    void arrive(int total) {
      {
        std::lock_guard<std::mutex> l(m);
        ++started;
      }
      cv.notify_all();
      all_met(total, 20s);
    }
  };
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < kWarm; ++i) run_blocking_detached([meeting] { meeting->arrive(kWarm); });
  ASSERT_TRUE(eventually([&] { return blocking_pool_idle_threads() >= size_t(kWarm); }));

  // More jobs than idle threads, whatever earlier tests left idle.
  const int total = kWarm + int(blocking_pool_idle_threads()) * 2 + 1;
  for (int i = kWarm; i < total; ++i) run_blocking_detached([meeting, total] { meeting->arrive(total); });
  EXPECT_TRUE(meeting->all_met(total, 20s)) << meeting->started << " of " << total << " started";
}
