// The client's IOPub and heartbeat loops against a stand-in kernel (plain
// ZeroMQ sockets in the test): messages that fail the frame checks are
// dropped while the loop goes on, stop() ends loops wherever they wait, and a
// kernel that misses several echoes in a row fails its requests until it
// echoes again.
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "support/thread_count.hpp"
#include "jupyter-client/client.hpp"

using namespace std::chrono_literals;

namespace jupyter_client {
namespace {

using veltrane::testing::thread_count;

// A PUB socket for IOPub and a ROUTER socket that echoes heartbeats, as a
// kernel's does.
struct StandInKernel {
  StandInKernel() : ctx(zmq_ctx_new()), pub(zmq_socket(ctx, ZMQ_PUB)), hb(zmq_socket(ctx, ZMQ_ROUTER)) {
    const int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(hb, ZMQ_LINGER, &linger, sizeof linger);
    iopub_port = bind(pub);
    hb_port = bind(hb);
    echo = std::thread([this] {
      for (;;) {
        std::vector<std::string> frames;
        int more = 1;
        while (more) {
          zmq_msg_t msg;
          zmq_msg_init(&msg);
          if (zmq_msg_recv(&msg, hb, 0) < 0) return;
          frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
          more = zmq_msg_more(&msg);
          zmq_msg_close(&msg);
        }
        if (silent) continue;  // as a stalled kernel: the echo never comes
        for (size_t i = 0; i < frames.size(); ++i)
          zmq_send(hb, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
      }
    });
  }
  ~StandInKernel() {
    zmq_close(pub);
    zmq_ctx_shutdown(ctx);
    echo.join();
    zmq_close(hb);
    zmq_ctx_term(ctx);
  }
  static uint32_t bind(void* s) {
    zmq_bind(s, "tcp://127.0.0.1:*");
    char endpoint[64];
    size_t len = sizeof endpoint;
    zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &len);
    return static_cast<uint32_t>(std::stoul(std::string(endpoint).substr(std::string(endpoint).rfind(':') + 1)));
  }
  void publish(std::vector<std::string> frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      zmq_send(pub, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }
  ConnectionConfig config(const std::string& key) const {
    ConnectionConfig c;
    c.ip = "127.0.0.1";
    c.transport = "tcp";
    c.key = key;
    c.iopub_port = iopub_port;
    c.hb_port = hb_port;
    c.shell_port = c.control_port = c.stdin_port = 1;  // nothing listens: never used here
    return c;
  }

  void* ctx;
  void* pub;
  void* hb;
  uint32_t iopub_port = 0;
  uint32_t hb_port = 0;
  std::atomic<bool> silent{false};  // set: heartbeats get no echo, as from a stalled or killed kernel
  std::thread echo;
};

std::vector<std::string> status_message(const std::string& key, const std::string& state) {
  const std::string header = R"({"date":"d","msg_id":"m","username":"u","session":"s","msg_type":"status","version":"5.3"})";
  std::vector<std::string> parts = {header, header, "{}", R"({"execution_state":")" + state + "\"}"};
  std::vector<std::string> frames = {"kernel.x.status", std::string(DELIMITER),
                                     SignComputable::signature(parts, Signer(key))};
  frames.insert(frames.end(), parts.begin(), parts.end());
  return frames;
}

template <class T>
std::optional<T> receive_within(veltrane::runtime::BoundedReceiver<T>& rx, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  veltrane::runtime::spawn([](veltrane::runtime::BoundedReceiver<T>* r,
                              std::shared_ptr<std::promise<std::optional<T>>> p) -> boost::asio::awaitable<void> {
    p->set_value(co_await r->recv());
  }(&rx, promise));
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(ClientLoops, IopubDropsMessagesThatFailTheChecksAndGoesOn) {
  StandInKernel kernel;
  auto client = Client::connect(kernel.config("right key"));
  ASSERT_TRUE(client) << client.error().display();
  auto [tx, rx] = veltrane::runtime::bounded_channel<Decoded>(32);
  (*client)->iopub_subscribe(std::move(tx));

  // Until the subscription is up, publish a forged message, a frameless one, then a good one.
  std::optional<Decoded> first;
  for (int i = 0; i < 100 && !first; ++i) {
    kernel.publish(status_message("wrong key", "busy"));
    kernel.publish({"no delimiter at all"});
    kernel.publish(status_message("right key", "idle"));
    first = receive_within(rx, 100ms);
  }
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ok()) << first->error().display();
  ASSERT_TRUE(first->value());
  EXPECT_EQ(to_json(*first->value())["IoPub"]["content"]["execution_state"], "idle");
  (*client)->stop();
}

TEST(ClientLoops, StopEndsBothLoopsWhereverTheyWait) {
  StandInKernel kernel;
  auto client = Client::connect(kernel.config("k"));
  ASSERT_TRUE(client);
  // Nobody reads either channel: the IOPub loop ends up waiting for room,
  // the heartbeat loop for its single slot.
  auto [iopub_tx, iopub_rx] = veltrane::runtime::bounded_channel<Decoded>(1);
  auto [beat_tx, beat_rx] = veltrane::runtime::bounded_channel<Beat>(1);
  (*client)->iopub_subscribe(std::move(iopub_tx));
  (*client)->heartbeat_every({10ms, 5s, 3}, std::move(beat_tx));
  for (int i = 0; i < 30; ++i) {
    kernel.publish(status_message("k", "busy"));
    std::this_thread::sleep_for(10ms);
  }
  const size_t running = thread_count();
  const auto began = std::chrono::steady_clock::now();
  (*client)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE((*client)->stopped());
  EXPECT_LE(thread_count(), running - 2);  // both loop threads have ended
  // Requests after a stop fail at once.
  auto after = veltrane::runtime::block_on((*client)->send_control_command(command::KernelInfo{}, "", 100ms));
  EXPECT_FALSE(after.ok());
}

// A client of `kernel` with only its heartbeat loop running.
struct Beating {
  std::shared_ptr<Client> client;
  veltrane::runtime::BoundedReceiver<Beat> beats;
};
Beating beating(const StandInKernel& kernel, HeartbeatTiming timing) {
  auto client = Client::connect(kernel.config("k"));
  EXPECT_TRUE(client) << client.error().display();
  auto [tx, rx] = veltrane::runtime::bounded_channel<Beat>(1);
  (*client)->heartbeat_every(timing, std::move(tx));
  return {*client, std::move(rx)};
}

TEST(ClientLoops, HeartbeatBeatsAtTheInterval) {
  StandInKernel kernel;
  auto [client, beat_rx] = beating(kernel, {50ms, 5s, 3});
  int beats = 0;
  const auto began = std::chrono::steady_clock::now();
  while (beats < 3 && receive_within(beat_rx, 2000ms)) ++beats;
  EXPECT_EQ(beats, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
}

TEST(EchoCount, LostOnlyAfterMissesInARowAndBackAtTheNextEcho) {
  using C = EchoCount::Change;
  struct Case {
    const char* beats;  // e: echo, m: miss
    std::vector<C> changes;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"m", {C::None}, false},
      {"mme", {C::None, C::None, C::None}, false},
      {"mmemm", {C::None, C::None, C::None, C::None, C::None}, false},
      {"mmm", {C::None, C::None, C::Lost}, true},
      {"mmmmm", {C::None, C::None, C::Lost, C::None, C::None}, true},
      {"mmme", {C::None, C::None, C::Lost, C::Back}, false},
      {"mmmemm", {C::None, C::None, C::Lost, C::Back, C::None, C::None}, false},
      {"mmmemmm", {C::None, C::None, C::Lost, C::Back, C::None, C::None, C::Lost}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beats);
    EchoCount count(3);
    std::vector<C> changes;
    for (const char* b = c.beats; *b; ++b) changes.push_back(*b == 'e' ? count.echo() : count.miss());
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(count.lost(), c.lost);
  }
}

// Beats taken as the relay takes them, counted, while the test runs.
class BeatCounter {
 public:
  explicit BeatCounter(veltrane::runtime::BoundedReceiver<Beat>& rx)
      : drained_(std::async(std::launch::async, [this, &rx] {
          while (!done_)
            if (receive_within(rx, 200ms)) ++beats_;
        })) {}
  ~BeatCounter() {
    done_ = true;
    drained_.get();
  }
  int count() const { return beats_; }
  // Whether a beat came after `before` of them, within `limit`.
  bool more_than(int before, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (beats_ == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return beats_ > before;
  }

 private:
  std::atomic<int> beats_{0};
  std::atomic<bool> done_{false};
  std::future<void> drained_;
};

TEST(ClientLoops, OneMissedEchoLosesNothing) {
  StandInKernel kernel;
  auto [client, beat_rx] = beating(kernel, {20ms, 300ms, 3});
  ASSERT_TRUE(receive_within(beat_rx, 2000ms));
  {
    BeatCounter beats(beat_rx);
    kernel.silent = true;
    std::this_thread::sleep_for(400ms);  // one echo missed, not three
    EXPECT_FALSE(client->kernel_lost());
    kernel.silent = false;
    EXPECT_TRUE(beats.more_than(beats.count(), 5s)) << "the beats did not come back";
    EXPECT_FALSE(client->kernel_lost());
  }
  client->stop();
}

TEST(ClientLoops, AKernelLostForItsMissedEchoesFailsItsRequestsUntilItAnswersAgain) {
  StandInKernel kernel;
  auto [client, beat_rx] = beating(kernel, {20ms, 300ms, 2});
  ASSERT_TRUE(receive_within(beat_rx, 2000ms));
  BeatCounter beats(beat_rx);
  // Nothing listens on the shell port: without a time-out this request
  // would wait for ever.
  auto waiting = std::async(std::launch::async, [&] {
    return veltrane::runtime::block_on(client->send_shell_command(command::KernelInfo{}, "w", std::nullopt));
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(client->kernel_lost());
  kernel.silent = true;
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), kKernelStopped);
  EXPECT_TRUE(client->kernel_lost());
  EXPECT_FALSE(client->stopped());
  // Later requests, on either channel, fail at once with the same words.
  const auto began = std::chrono::steady_clock::now();
  auto later = veltrane::runtime::block_on(client->send_control_command(command::KernelInfo{}, "", std::nullopt));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().display(), kKernelStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

  // It echoes again: it is used again, and its beats come again.
  const int before = beats.count();
  kernel.silent = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client->kernel_lost() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(client->kernel_lost());
  auto again = veltrane::runtime::block_on(client->send_control_command(command::KernelInfo{}, "", 200ms));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().display(), kKernelStopped);  // sent, and timed out: no shell or control here
  EXPECT_TRUE(beats.more_than(before, 10s));
  client->stop();
}

}  // namespace
}  // namespace jupyter_client
