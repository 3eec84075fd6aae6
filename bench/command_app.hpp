// A headless application with one open connection and the command table,
// called as the page calls it: every event and answer is serialised as the
// page gets it, then dropped. Used by the benchmarks' child processes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "database/database.hpp"
#include "database/sqlite_client.hpp"
#include "db/db_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/command_handler.hpp"

namespace veltrane::bench {

using Clock = std::chrono::steady_clock;

// Child: a failed step ends the run with its error.
template <class T> void require(const Result<T>& outcome, const char* what) {
  if (!outcome) {
    std::fprintf(stderr, "%s: %s\n", what, outcome.error().display().c_str());
    _exit(1);
  }
}

// Notes when the event named after the awaited operation first went out.
class PageBackend : public shell::AppBackend {
 public:
  void emit_to_page(const std::string& event, nlohmann::json payload) override {
    (void)payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    note(event);
  }
  void emit_ordered_to_page(const std::string& event, nlohmann::ordered_json payload) override {
    (void)shell::page_json_text(payload);
    note(event);
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }

  void await(std::string operation_id) {
    std::lock_guard lock(m_);
    operation_id_ = std::move(operation_id);
    result_event_.reset();
  }
  std::optional<Clock::time_point> result_event() {
    std::lock_guard lock(m_);
    return result_event_;
  }

 private:
  void note(const std::string& event) {
    std::lock_guard lock(m_);
    if (event == operation_id_ && !result_event_) result_event_ = Clock::now();
  }
  std::mutex m_;
  std::string operation_id_;
  std::optional<Clock::time_point> result_event_;
};

class CommandApp {
 public:
  // `client` is the page's connection; `app_db` the application's own database file.
  CommandApp(database::DbClient client, const std::filesystem::path& app_db)
      : backend_{std::make_shared<PageBackend>()}, app_{backend_} {
    auto app_state = database::SqliteClient::connect(app_db.string(), std::nullopt);
    require(app_state, "app.db");
    auto state = std::make_shared<db::DbState>(db::DbState{
        std::make_shared<runtime::RwLock<database::ConnectionManager>>(
            nullptr, std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_state))),
        std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>()});
    state->connection_manager->blocking_write()->insert(database::ConnectionKey{kConnection, std::nullopt},
                                                        database::Connection{std::move(client), {}});
    app_.manage(state);
  }

  struct Answer {
    nlohmann::json value;
    Clock::time_point answered_at;
    std::optional<Clock::time_point> result_event;  // when the result went to the page
  };

  // `select` with the arguments the page sends, the result kept in the cache
  // folder; waits for the answer, or ends the process with its error.
  Answer select(const std::string& query, const std::string& operation_id, bool no_prepared_statements) {
    backend_->await(operation_id);
    std::mutex m;
    std::condition_variable answered_cv;
    std::optional<shell::InvokeOutcome> answer;
    std::string answer_text;
    const bool handled = dispatcher_.dispatch(
        app_, "select",
        nlohmann::json{{"connId", kConnection},
                       {"query", query},
                       {"bindValues", nlohmann::json::array()},
                       {"operationId", operation_id},
                       {"persist", true},
                       {"dir", "Cache"},
                       {"noPreparedStatements", no_prepared_statements}},
        false, [&](shell::InvokeOutcome outcome) {
          std::string text = shell::page_answer_text(outcome);
          std::lock_guard lock(m);
          answer_text = std::move(text);
          answer = std::move(outcome);
          answered_cv.notify_all();
        });
    if (!handled) {
      std::fprintf(stderr, "select: not dispatched\n");
      _exit(1);
    }
    std::unique_lock lock(m);
    answered_cv.wait(lock, [&] { return answer.has_value(); });
    const auto answered_at = Clock::now();
    if (!answer->ok) {
      std::fprintf(stderr, "select: %s\n", answer_text.c_str());
      _exit(1);
    }
    return {std::move(answer->value), answered_at, backend_->result_event()};
  }

  shell::AppHandle& app() { return app_; }

 private:
  static constexpr const char* kConnection = "bench_conn";
  std::shared_ptr<PageBackend> backend_;
  shell::AppHandle app_;
  commands::CommandDispatcher dispatcher_{commands::default_services()};
};

}  // namespace veltrane::bench
