// DbState: the shared state every database and import command borrows. Two
// shared handles, stored once by the set-up step and never replaced:
//   connection_manager   fair async reader-writer lock around the one ConnectionManager;
//   cancellation_tokens  async mutex around "db:<operationId>" / "etl:<runId>" -> token.
// Lock order: the token mutex may be taken while a manager guard is held,
// never the reverse; it is held for one insertion or removal only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/rw_lock.hpp"
#include "database/connection_manager.hpp"

namespace veltrane::db {

using CancellationTokens = std::unordered_map<std::string, runtime::CancellationToken>;

struct DbState {
  std::shared_ptr<runtime::RwLock<database::ConnectionManager>> connection_manager;
  std::shared_ptr<runtime::AsyncMutex<CancellationTokens>> cancellation_tokens;
};

}  // namespace veltrane::db
