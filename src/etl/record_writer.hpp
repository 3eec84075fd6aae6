// Writes one batch of a run's record queue into the raw tables of the target
// chDB connection, one INSERT statement per stream in one query, and hands
// back the batch's state messages in queue order. The states are fed to the
// tracker only after this returns, so the state a run reports never runs
// ahead of the rows written. Each row is (a new UUID, the record's data as
// compact sorted JSON, its emission time in milliseconds).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime/cancellation_token.hpp"
#include "core/runtime/rw_lock.hpp"
#include "database/connection_manager.hpp"
#include "etl/airbyte_messages.hpp"
#include "etl/etl_config.hpp"

namespace veltrane::etl {

using ConnectionManagerHandle = std::shared_ptr<runtime::RwLock<database::ConnectionManager>>;

// The records' statements and the states, from a drained queue.
struct InsertBatch {
  std::string statements;  // empty when the batch holds no record
  std::vector<nlohmann::json> states;
  size_t records = 0;
};

// Drains `queue`. Records of a stream missing from `stream_to_raw_table_names`
// (or mapped to something other than a string) are dropped; the run queues
// none of them.
InsertBatch build_insert_batch(std::deque<DestinationRecord>& queue, const nlohmann::json& stream_to_raw_table_names);

// Drains `queue`, writes its records through the live client of `conn_id`
// (no client id), which must be chDB, and returns the states. The query is
// raced against `token`.
runtime::awaitable<Result<std::vector<nlohmann::json>>> write_to_db(std::deque<DestinationRecord>& queue,
                                                                    const EtlConfig& config,
                                                                    ConnectionManagerHandle connection_manager,
                                                                    runtime::CancellationToken token);

}  // namespace veltrane::etl
