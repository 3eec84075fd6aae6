// A headless application handle for command tests: events are recorded (and
// kept in the session's record for the secret scan), work for the GTK thread
// runs at once, there is no window. `call` invokes a command through a
// dispatcher and waits for its one answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/command_handler.hpp"
#include "support/session_record.hpp"

namespace veltrane::commands::testing {

class RecordingBackend : public shell::AppBackend {
 public:
  void emit_to_page(const std::string& event, nlohmann::json payload) override {
    veltrane::testing::record_event(event, payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    std::lock_guard lock(mutex);
    events.emplace_back(event, std::move(payload));
  }
  void emit_ordered_to_page(const std::string& event, nlohmann::ordered_json payload) override {
    veltrane::testing::record_event(event, shell::page_json_text(payload));
    std::lock_guard lock(mutex);
    texts.push_back(shell::page_json_text(payload));
    events.emplace_back(event, std::move(payload));
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> texts;  // each event's payload as the page gets it
};

struct Answer {
  bool handled = false;
  bool ok = false;
  nlohmann::json value;
  std::string page_text;  // the whole answer as the page gets it
  log::Level failure_level = log::Level::Warn;
};

// Dispatches and waits for the answer; a second answer fails the test run. The
// wait is a safety net: the sanitizer build on a loaded machine can take a
// minute over a large select, and a test that moves on frees what the command
// still uses.
inline Answer call(shell::CommandHandler& handler, shell::AppHandle& app, const std::string& name,
                   nlohmann::json args, bool is_bytes = false) {
  auto promise = std::make_shared<std::promise<shell::InvokeOutcome>>();
  auto answered = std::make_shared<std::once_flag>();
  auto future = promise->get_future();
  Answer a;
  a.handled = handler.dispatch(app, name, std::move(args), is_bytes, [promise, answered](shell::InvokeOutcome o) {
    bool first = false;
    std::call_once(*answered, [&] { first = true; });
    if (!first) std::abort();  // answered twice
    promise->set_value(std::move(o));
  });
  if (!a.handled) return a;
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    a.value = "<no answer>";
    return a;
  }
  auto o = future.get();
  a.ok = o.ok;
  a.page_text = shell::page_answer_text(o);
  a.failure_level = o.failure_level;
  a.value = std::move(o.value);
  return a;
}

}  // namespace veltrane::commands::testing
