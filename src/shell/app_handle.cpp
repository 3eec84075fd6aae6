// Event fan-out and the state store of AppHandle; platform work is forwarded
// to the backend.
#include "shell/app_handle.hpp"

#include <vector>

namespace veltrane::shell {

AppHandle::AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

// Without a backend the event is dropped silently; emit_text and run_on_main do the same.
void AppHandle::emit(const std::string& event, nlohmann::ordered_json payload) {
  if (backend_) backend_->emit_ordered_to_page(event, std::move(payload));
}

void AppHandle::emit_text(const std::string& event, std::string payload_text) {
  if (backend_) backend_->emit_text_to_page(event, std::move(payload_text));
}

uint64_t AppHandle::listen(const std::string& event, std::function<void(nlohmann::json)> handler) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_listener_id_++;
  // The handler is held through a shared_ptr so that a delivery in progress can keep it alive
  // after unlisten erases the entry.
  listeners_.emplace(id, Listener{event, std::make_shared<std::function<void(nlohmann::json)>>(std::move(handler))});
  return id;
}

void AppHandle::unlisten(uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// Works on a snapshot of the matching handlers, in order of id and so of registration. A handler
// removed during the delivery may still run once more, and one added during it first sees the next
// event.
void AppHandle::deliver_page_event(const std::string& event, const nlohmann::json& payload) {
  // Handlers run outside the lock so that they may listen or unlisten.
  std::vector<std::shared_ptr<std::function<void(nlohmann::json)>>> matching;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : listeners_)
      if (l.event == event) matching.push_back(l.handler);
  }
  for (auto& h : matching) (*h)(payload);
}

void AppHandle::run_on_main(std::function<void()> fn) {
  if (backend_) backend_->post_to_main(std::move(fn));
}

GtkWindow* AppHandle::main_window() { return backend_ ? backend_->main_window() : nullptr; }

void AppHandle::manage(std::shared_ptr<void> value, std::type_index type) {
  std::lock_guard lock(mutex_);
  // A second value of the same type replaces the first; holders of the old pointer keep it alive.
  state_[type] = std::move(value);
}

std::shared_ptr<void> AppHandle::state(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = state_.find(type);
  // Null when nothing of that type was stored.
  return it == state_.end() ? nullptr : it->second;
}

}  // namespace veltrane::shell
