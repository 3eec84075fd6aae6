#include "ssh_tunnel/tunnel_threads.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log/logger.hpp"

namespace veltrane::ssh_tunnel {

namespace {

struct Entry final : TunnelThread {
  std::thread thread;
  std::atomic<bool> done{false};
  bool ended() const override { return done.load(); }
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stopping{false};
  std::list<std::shared_ptr<Entry>> running;
};

// Never destroyed: a thread left running at exit may still end into it.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Under the registry's lock: the entries whose bodies returned, taken out.
std::list<std::shared_ptr<Entry>> take_ended(Registry& r) {
  std::list<std::shared_ptr<Entry>> ended;
  for (auto it = r.running.begin(); it != r.running.end();) {
    auto next = std::next(it);
    if ((*it)->done) ended.splice(ended.end(), r.running, it);
    it = next;
  }
  return ended;
}

}  // namespace

std::shared_ptr<const TunnelThread> start_tunnel_thread(std::function<void()> body) {
  auto& r = registry();
  auto entry = std::make_shared<Entry>();
  std::list<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.stopping) throw std::runtime_error("the application is exiting");
    // The thread holds its entry (one left behind at exit ends into it);
    // the list keeps it until it is joined or detached, so the last holder
    // never drops it with a joinable thread inside.
    entry->thread = std::thread([self = entry, body = std::move(body), &r] {
      body();
      {
        std::lock_guard<std::mutex> done_lock(r.mutex);
        self->done = true;
      }
      r.changed.notify_all();
    });
    r.running.push_back(entry);
    ended = take_ended(r);
  }
  for (auto& e : ended) e->thread.join();
  return entry;
}

bool tunnel_threads_stopping() { return registry().stopping.load(); }

bool stop_tunnel_threads(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::list<std::shared_ptr<Entry>> all;
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    r.stopping = true;
    r.changed.wait_for(lock, limit, [&r] {
      for (const auto& e : r.running)
        if (!e->done) return false;
      return true;
    });
    all.swap(r.running);
  }
  size_t left = 0;
  for (auto& e : all) {
    if (e->done) {
      e->thread.join();
    } else {
      e->thread.detach();
      ++left;
    }
  }
  if (left > 0) {
    log::warn("veltrane::ssh_tunnel",
              "SSH Tunnel: " + std::to_string(left) + " tunnel thread(s) still running at exit, left behind");
  }
  return left == 0;
}

}  // namespace veltrane::ssh_tunnel
