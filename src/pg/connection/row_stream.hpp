// The rows of one executed prepared statement as the server sends them
// (libpq's single-row mode): only the row being read is held, so a result
// of any size streams in bounded memory.
//
// While the stream is open the connection is busy. It ends idle in every
// case: at the end of the rows, at the first error (which is returned), or
// when dropped early, in which case the statement is cancelled on the server
// and the rest of its rows are read and thrown away.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "database/select_batches.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"
#include "pg/connection/row.hpp"

namespace veltrane::pg {

class RowStream {
 public:
  // Prepares `query` as the unnamed statement, binds the values to $1, $2,
  // ... and reads the command's first result.
  static Result<RowStream> open(RawConnection& conn, const std::string& query,
                                const database::DbRow& bind_values);

  RowStream(RowStream&& other) noexcept;
  RowStream& operator=(RowStream&&) = delete;
  RowStream(const RowStream&) = delete;
  ~RowStream();

  // The command's first result, for the column descriptions.
  const PgResult& header() const { return *header_; }

  // The next row, or none at the end. Each row keeps its own result (one
  // row in single-row mode) alive. An error ends the stream.
  Result<std::optional<PgRow>> next();

 private:
  RowStream(RawConnection& conn, PgResult first);
  Result<void> finish_command();

  RawConnection* conn_;
  std::shared_ptr<const PgResult> header_;
  std::shared_ptr<const PgResult> piece_;  // whose rows are being handed out
  size_t next_row_ = 0;
  bool done_ = false;
};

}  // namespace veltrane::pg
