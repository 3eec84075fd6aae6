/*
 * Turns a queue of sync messages into SQL text, runs that text on one database client and returns
 * the state messages once the insert has succeeded. write_to_db calls build_insert_batch before it
 * looks up the connection, so the queue is already empty on every return, errors included. Two
 * locks follow, never held together: the connection manager's for the lookup, then the client's
 * for the query.
 */
#include "etl/record_writer.hpp"

#include <unordered_map>

#include "core/json/uuid.hpp"
#include "core/log/logger.hpp"
#include "database/database.hpp"
#include "sql_sanitize/clickhouse_literal.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kLogTarget = "veltrane::etl";

// Appends one parenthesised tuple. The order of the three values must match the column list that
// build_insert_batch writes: _raw_id, _data, _extracted_at.
void append_row(std::string& out, const AirbyteRecord& record) {
  out += '(';
  out += sql_sanitize::clickhouse_literal_str(Uuid::new_v4().to_string());
  out += ", ";
  out += sql_sanitize::clickhouse_literal_str(json::dump_compact(record.data));
  out += ", ";
  // A bare integer: the raw tables' DateTime64(3) column takes it as
  // milliseconds, where a quoted one fails to parse.
  out += std::to_string(record.emitted_at);
  out += ')';
}

}  // namespace

// Regroups the queue by stream. Rows of one stream keep their queue order, but the order of the
// statements is that of an unordered_map. A queue of a1, b1, a2 gives one statement with a1 and a2
// and another with b1.
InsertBatch build_insert_batch(std::deque<DestinationRecord>& queue, const nlohmann::json& stream_to_raw_table_names) {
  InsertBatch batch;
  std::unordered_map<std::string, std::vector<AirbyteRecord>> by_stream;
  while (!queue.empty()) {
    auto& item = queue.front();
    if (auto* state = std::get_if<DestinationRecord::State>(&item.value)) {
      batch.states.push_back(std::move(state->state));
    } else {
      auto& record = std::get<DestinationRecord::Record>(item.value).record;
      // The key is looked up before push_back moves the record away. The record still lives in the
      // queue's front element, so the pop has to come after this.
      by_stream[record.stream].push_back(std::move(record));
    }
    queue.pop_front();
  }
  for (const auto& [stream, records] : by_stream) {
    const auto table = stream_to_raw_table_names.is_object() ? stream_to_raw_table_names.find(stream)
                                                             : stream_to_raw_table_names.end();
    // Skipping before anything is appended keeps dropped records out of both the text and the
    // count. A mapping that is no object drops every record this way, while the states are still
    // returned.
    if (table == stream_to_raw_table_names.end() || !table->is_string()) continue;
    batch.statements += "INSERT INTO ";
    batch.statements += table->get_ref<const std::string&>();
    batch.statements += " (_raw_id, _data, _extracted_at) VALUES";
    bool first = true;
    for (const auto& record : records) {
      if (!first) batch.statements += ", ";
      first = false;
      append_row(batch.statements, record);
    }
    batch.statements += ';';
    batch.records += records.size();
  }
  return batch;
}

runtime::awaitable<Result<std::vector<nlohmann::json>>> write_to_db(std::deque<DestinationRecord>& queue,
                                                                    const EtlConfig& config,
                                                                    ConnectionManagerHandle connection_manager,
                                                                    runtime::CancellationToken token) {
  log::debug(kLogTarget, "Writing records to db...");
  InsertBatch batch = build_insert_batch(queue, config.stream_to_raw_table_names);

  auto manager = co_await connection_manager->read();
  auto connection = manager->get_connection(config.conn_id, std::nullopt);
  // The copy keeps the client alive: the insert holds back no connect.
  manager.unlock();
  if (!connection) co_return connection.error();
  // Points into connection, a local of this coroutine, which keeps it valid across the waits
  // below.
  const auto* chdb = std::get_if<database::DbClient::Chdb>(&connection->db_client.value);
  if (!chdb) co_return Error::generic("Target database not connected.");
  // A batch of states alone still runs its (empty) query: the engine
  // answers it, and a fired token fails it like any other.
  auto client = co_await chdb->client->lock();
  // The client's lock is held until the coroutine returns, so other users of this client wait for
  // the insert. Moving the text out leaves batch.states intact for the return.
  auto running = client->run_query(std::move(batch.statements), "TSV", true, std::move(token));
  auto inserted = co_await std::move(running);
  if (!inserted) co_return Error::generic("Failed to insert data: " + inserted.error().display());
  co_return std::move(batch.states);
}

}  // namespace veltrane::etl
