// The rows of one executed prepared statement as the server sends them
// (libpq's single-row mode): only the row being read is held, so a result
// of any size streams in bounded memory.
//
// While the stream is open the connection is busy. It ends idle in every
// case: at the end of the rows, at the first error (which is returned), or
// when dropped early, in which case the statement is cancelled on the server
// and the rest of its rows are read and thrown away.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "database/select_batches.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"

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

  // The next rows (one in single-row mode), or null at the end. The result
  // stays valid until the next call. An error ends the stream.
  Result<const PgResult*> next();

 private:
  RowStream(RawConnection& conn, PgResult first);
  Result<void> finish_command();

  RawConnection* conn_;
  std::optional<PgResult> header_;
  std::optional<PgResult> current_;
  bool first_pending_;  // the header's own rows not handed out yet
  bool done_ = false;
};

}  // namespace veltrane::pg
