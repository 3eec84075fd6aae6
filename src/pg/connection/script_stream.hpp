// The results of a script sent as one simple query, as the server sends
// them (libpq's single-row mode on every statement): each statement's rows
// one at a time, then the result that ends the statement. Only the row being
// read is held. A long statement batches its wakeups (input_wakeups.hpp).
//
// While the stream is open the connection is busy. It ends idle in every
// case: after the last statement, at the first error (which is returned), or
// when dropped early, in which case the script is cancelled on the server and
// the rest of its results are read and thrown away.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "pg/connection/input_wakeups.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"

namespace veltrane::pg {

class ScriptStream {
 public:
  static Result<ScriptStream> open(RawConnection& conn, const std::string& script);

  ScriptStream(ScriptStream&& other) noexcept;
  ScriptStream& operator=(ScriptStream&&) = delete;
  ScriptStream(const ScriptStream&) = delete;
  ~ScriptStream();

  // The next result: one row of a statement (PGRES_SINGLE_TUPLE), or the
  // result that ends a statement; null after the last statement. The result
  // stays valid until the next call. An error ends the stream.
  Result<const PgResult*> next();

 private:
  // After this many rows of a statement without a slow wait, it is large.
  static constexpr size_t kBatchAfterRows = 4096;

  explicit ScriptStream(RawConnection& conn) : conn_(&conn), wakeups_(conn.handle(), kBatchAfterRows) {}

  RawConnection* conn_;
  std::optional<PgResult> current_;
  bool done_ = false;
  InputWakeups wakeups_;
};

}  // namespace veltrane::pg
