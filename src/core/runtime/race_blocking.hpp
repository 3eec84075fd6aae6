// A blocking job on the pool raced against a cancellation token, for the
// calls into blocking libraries that a user may give up on (a driver's
// connect, an SSH log-in test). When the token wins, the job runs on to its
// own end and its outcome is dropped wherever the pool's task ends.
//
//   auto client = co_await runtime::race_blocking(std::move(job), token, "The connect task failed: ");
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"

namespace veltrane::runtime {

// The job's outcome; "operation_cancelled_by_user" when the token fired
// first; GenericError `failed` followed by the exception's text when the
// job threw.
template <class T>
awaitable<Result<T>> race_blocking(std::function<Result<T>()> job, CancellationToken token, std::string failed) {
  std::optional<Result<T>> outcome;
  std::string task_failure;
  try {
    auto running = blocking(std::move(job));
    auto raced = race_result(std::move(running), std::move(token));
    outcome.emplace(co_await std::move(raced));
  } catch (const std::exception& e) {
    task_failure = e.what();
  } catch (...) {
    task_failure = "it ended abnormally";
  }
  if (!task_failure.empty()) co_return Error::generic(failed + task_failure);
  co_return std::move(*outcome);
}

}  // namespace veltrane::runtime
