// Taking an engine client's mutex for one operation, giving way to the
// operation's cancel.
#pragma once

#include <memory>
#include <optional>

#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/race.hpp"

namespace veltrane::database {

// The wait for a client gives way to a cancel; a lock obtained after that is
// released at once.
template <class Client>
runtime::awaitable<std::optional<typename runtime::AsyncMutex<Client>::Guard>> lock_unless_cancelled(
    const std::shared_ptr<runtime::AsyncMutex<Client>>& client, const runtime::CancellationToken& token) {
  // A free client is taken at once, without a task to race the token.
  if (!token.is_cancelled()) {
    if (auto free = client->try_lock()) co_return std::move(free);
  }
  auto locking = client->lock();
  auto locked = runtime::race(std::move(locking), token);
  co_return co_await std::move(locked);
}

}  // namespace veltrane::database
