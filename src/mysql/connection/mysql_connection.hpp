// A MySQL connection whose session runs with time zone +00:00 and utf8mb4
// for client, connection and results. Runs single statements and scripts of
// several statements (rows streamed from the server either way), and escapes
// string literals for the connection's character set. Multi-statement mode
// is off between calls. Every call blocks; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connection.hpp"
#include "core/result.hpp"
#include "database/connection_details.hpp"
#include "database/select_batches.hpp"
#include "mysql/connection/raw.hpp"
#include "mysql/connection/script_stream.hpp"
#include "mysql/connection/simple_query_iterator.hpp"
#include "mysql/connection/url.hpp"

namespace veltrane::mysql {

class MysqlConnection final : public SimpleConnection {
 public:
  // Failures are ConnectionError values; a failed attempt closes its handle.
  static Result<MysqlConnection> establish_with_params(const database::ConnectDetailsLoad& details,
                                                       std::optional<std::string> password, bool use_tunnel,
                                                       uint16_t local_port);

  MysqlConnection(MysqlConnection&&) noexcept = default;
  MysqlConnection& operator=(MysqlConnection&&) noexcept = default;

  // One statement, sent as text; its rows are streamed while the iterator
  // is read, and the connection serves nothing else until it is dropped.
  // MySQL statements take no bind values here: any given are refused before
  // anything is sent. No iterator: the statement returned no rows.
  Result<std::optional<SimpleQueryIterator>> load(const std::string& query, database::DbRow bind_values);
  // A script, its statements' results read one after the other, each one's
  // rows streamed from the server.
  Result<ScriptStream> multi_statement_load(const std::string& query);
  // Every result of the script is read and released. A failure to leave
  // multi-statement mode wins over a statement's error.
  Result<void> batch_execute(const std::string& query) override;
  // The text escaped for a literal between quotes (quotes not added).
  Result<std::string> escape_string(std::string text);

  RawConnection& raw() { return raw_; }

 private:
  explicit MysqlConnection(RawConnection raw) : raw_(std::move(raw)) {}
  RawConnection raw_;
};

}  // namespace veltrane::mysql
