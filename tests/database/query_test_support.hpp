// Shared pieces of the query tests: a DbState around real clients, running
// a command to its end from a test thread, and waiting for a command to
// register its operation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "database/database.hpp"
#include "db/db_state.hpp"
#include "db/query_commands.hpp"

namespace veltrane::testing {

inline db::DbState make_state(database::SqliteHandle app_db) {
  return db::DbState{
      std::make_shared<runtime::RwLock<database::ConnectionManager>>(nullptr, std::move(app_db)),
      std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>(),
  };
}

inline void add_connection(const db::DbState& state, const std::string& conn_id, database::DbClient client) {
  state.connection_manager->blocking_write()->insert(database::ConnectionKey{conn_id, std::nullopt},
                                                     database::OpenConnection{std::move(client), {}});
}

// The text the front end would see: the value's absence or the error's display.
template <class T>
std::string outcome_text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Runs a command on the run time from a thread of its own; the future
// gives its outcome_text.
template <class T>
std::future<std::string> start(runtime::awaitable<Result<T>> work) {
  auto w = std::make_shared<runtime::awaitable<Result<T>>>(std::move(work));
  return std::async(std::launch::async, [w] { return outcome_text(runtime::block_on(std::move(*w))); });
}

template <class T>
Result<T> run(runtime::awaitable<Result<T>> work) {
  return runtime::block_on(std::move(work));
}

inline bool registered(const db::DbState& state, const std::string& operation_id) {
  return state.cancellation_tokens->blocking_lock()->contains(db::db_operation_key(operation_id));
}

// Waits until the operation's token is registered, then a moment more so
// that its statement is under way.
inline void wait_registered(const db::DbState& state, const std::string& operation_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!registered(state, operation_id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << operation_id << " never registered";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

template <class T>
bool still_running(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
}

}  // namespace veltrane::testing
