// The two blocking channels between kestrun's reader and engine threads:
// an unbounded FIFO of requests, and a one-reply slot per request. Either
// side learns when the other has gone: a send to a request channel whose
// receiver has ended fails, and a reply slot whose sender was dropped without
// replying reports that instead of blocking forever.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrun {

template <class T>
class ReplySlot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    void send(T value) {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->value = std::move(value);
      }
      close();
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->sender_gone = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The reply, or nullopt when the sender went without one.
    std::optional<T> wait() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->sender_gone; });
      return std::move(s_->value);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

template <class T>
class RequestChannel {
 public:
  // False when the receiver has ended; `item` is then handed back untouched
  // in `rejected`.
  bool send(T item, std::optional<T>& rejected) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) {
        rejected = std::move(item);
        return false;
      }
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next item; nullopt once the sender has closed and the
  // queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  void close_sender() {
    {
      std::lock_guard lock(mu_);
      sender_gone_ = true;
    }
    cv_.notify_all();
  }

  // The receiver has ended: queued items are dropped (their reply senders
  // with them) and later sends fail.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(queue_);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace kestrun
