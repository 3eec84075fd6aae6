// A headless application with its own database and the command table,
// called as the page calls it: every event and answer is serialised as the
// page gets it, then dropped. Saved connections' secrets are kept in memory
// rather than in the user's secret service. Used by the benchmarks' child
// processes (the page's command sequence is page_road.hpp).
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

#include "commands/connection_service.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "database/database.hpp"
#include "database/result_paths.hpp"
#include "database/sqlite_client.hpp"
#include "db/db_state.hpp"
#include "secrets/secrets_store.hpp"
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
  void emit_text_to_page(const std::string& event, std::string) override { note(event); }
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
  // `app_db` is the application's own database file; `secrets` holds the
  // saved connections' secrets (the page's `connect` reads them there).
  explicit CommandApp(const std::filesystem::path& app_db,
                      std::shared_ptr<secrets::SecretsStore> secrets = std::make_shared<secrets::MemorySecretsStore>())
      : backend_{std::make_shared<PageBackend>()}, app_{backend_}, secrets_{std::move(secrets)},
        dispatcher_{services(secrets_)} {
    auto app_state = database::SqliteClient::connect(app_db.string(), std::nullopt);
    require(app_state, "app.db");
    state_ = std::make_shared<db::DbState>(db::DbState{
        std::make_shared<runtime::RwLock<database::ConnectionManager>>(
            nullptr, std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_state))),
        std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>()});
    app_.manage(state_);
    for (auto d : {db::QueryResultDir::Cache, db::QueryResultDir::Persistent}) {
      std::filesystem::create_directories(db::query_result_dir(app_, d));
    }
  }

  // With `client` already open as connection `conn_id` (no `connect` step).
  CommandApp(database::DbClient client, const std::filesystem::path& app_db, const std::string& conn_id)
      : CommandApp(app_db) {
    state_->connection_manager->blocking_write()->insert(database::ConnectionKey{conn_id, std::nullopt},
                                                         database::Connection{std::move(client), {}});
  }

  struct Answer {
    nlohmann::json value;
    Clock::time_point answered_at;
    std::optional<Clock::time_point> result_event;  // when the awaited event went to the page
  };

  // `command` with `args` as the page sends them; waits for the answer, or
  // ends the process with its error. `event`: the event whose first sending
  // is noted (a select's operation id).
  Answer call(const std::string& command, const nlohmann::json& args, const std::string& event = "") {
    backend_->await(event);
    std::mutex m;
    std::condition_variable answered_cv;
    std::optional<shell::InvokeOutcome> answer;
    std::string answer_text;
    const bool handled = dispatcher_.dispatch(app_, command, args, false, [&](shell::InvokeOutcome outcome) {
      std::string text = shell::page_answer_text(outcome);
      std::lock_guard lock(m);
      answer_text = std::move(text);
      answer = std::move(outcome);
      answered_cv.notify_all();
    });
    if (!handled) {
      std::fprintf(stderr, "%s: not dispatched\n", command.c_str());
      _exit(1);
    }
    std::unique_lock lock(m);
    answered_cv.wait(lock, [&] { return answer.has_value(); });
    const auto answered_at = Clock::now();
    if (!answer->ok) {
      std::fprintf(stderr, "%s: %s\n", command.c_str(), answer_text.c_str());
      _exit(1);
    }
    return {std::move(answer->value), answered_at, backend_->result_event()};
  }

  shell::AppHandle& app() { return app_; }
  secrets::SecretsStore& secrets() { return *secrets_; }

 private:
  static commands::Services services(const std::shared_ptr<secrets::SecretsStore>& store) {
    auto s = commands::default_services();
    s.connections = std::make_shared<commands::DbConnectionService>(store);
    s.util = std::make_shared<commands::UtilService>(store);
    return s;
  }

  std::shared_ptr<PageBackend> backend_;
  shell::AppHandle app_;
  std::shared_ptr<secrets::SecretsStore> secrets_;
  commands::CommandDispatcher dispatcher_;
  std::shared_ptr<db::DbState> state_;
};

}  // namespace veltrane::bench
