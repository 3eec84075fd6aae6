// The application handle that command bodies and hooks receive: events to and
// from the page, work posted to the GTK thread, the main window, and the
// per-type state store. It relies on an AppBackend (the window layer in the
// app, a small stand-in in tests) and guarantees that emit never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;

namespace veltrane::shell {

// What the handle needs from the platform. Implementations must be callable
// from any thread.
class AppBackend {
 public:
  virtual ~AppBackend() = default;
  // Queues delivery of a native event to the page's listeners; must not block.
  virtual void emit_to_page(const std::string& event, nlohmann::json payload) = 0;
  // The same with the payload's members in their own order; backends that
  // reach a page keep it, others may take the plain form.
  virtual void emit_ordered_to_page(const std::string& event, nlohmann::ordered_json payload) {
    emit_to_page(event, nlohmann::json(std::move(payload)));
  }
  // The same with the payload already spelled as the page's JSON text
  // (page_json_text); backends that do not reach a page may read it back.
  virtual void emit_text_to_page(const std::string& event, std::string payload_text) {
    emit_ordered_to_page(event, nlohmann::ordered_json::parse(payload_text));
  }
  // Runs `fn` later on the GTK thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // The window labelled "main"; null when there is none (tests, after close).
  virtual GtkWindow* main_window() = 0;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppBackend> backend);
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Native-to-page event. Any thread, never blocks: delivery is queued to the
  // GTK thread. Members go out in the payload's order (declared records:
  // json::to_value<T, nlohmann::ordered_json>).
  void emit(const std::string& event, nlohmann::ordered_json payload);
  // The same for a payload written as the page's JSON text, which the page
  // gets as it is: large payloads skip becoming JSON values.
  void emit_text(const std::string& event, std::string payload_text);

  // Page-to-native events: `handler` runs on the GTK thread for each event of
  // that name the page emits. Returns an id for unlisten.
  uint64_t listen(const std::string& event, std::function<void(nlohmann::json)> handler);
  void unlisten(uint64_t id);
  // Called by the bridge when the page emits; runs the matching handlers.
  void deliver_page_event(const std::string& event, const nlohmann::json& payload);

  void run_on_main(std::function<void()> fn);
  GtkWindow* main_window();

  // One value per type, shared by every command (set-up stores DbState here).
  void manage(std::shared_ptr<void> value, std::type_index type);
  std::shared_ptr<void> state(std::type_index type) const;
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage(std::static_pointer_cast<void>(std::move(value)), std::type_index(typeid(T)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state(std::type_index(typeid(T))));
  }

 private:
  struct Listener {
    std::string event;
    std::shared_ptr<std::function<void(nlohmann::json)>> handler;
  };

  std::shared_ptr<AppBackend> backend_;
  mutable std::mutex mutex_;
  uint64_t next_listener_id_ = 1;
  std::map<uint64_t, Listener> listeners_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace veltrane::shell
