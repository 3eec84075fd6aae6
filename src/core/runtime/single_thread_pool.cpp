#include "core/runtime/single_thread_pool.hpp"

namespace veltrane::runtime {

SingleThreadPool::SingleThreadPool(std::string name)
    : name_(std::move(name)), ctx_(1), guard_(boost::asio::make_work_guard(ctx_)) {
  thread_ = std::thread([this] { ctx_.run(); });
  thread_id_ = thread_.get_id();
}

SingleThreadPool::~SingleThreadPool() {
  stop();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

Executor SingleThreadPool::executor() { return ctx_.get_executor(); }

void SingleThreadPool::stop() {
  guard_.reset();
  ctx_.stop();
}

}  // namespace veltrane::runtime
