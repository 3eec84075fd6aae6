// A statement prepared on the session. The layer always uses the unnamed
// statement: it keeps no server object alive, the next preparation replaces it.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "database/select_batches.hpp"
#include "pg/connection/pg_result.hpp"
#include "pg/connection/raw.hpp"

namespace veltrane::pg {

class Statement {
 public:
  // The server infers the type of every $n placeholder.
  static Result<Statement> prepare(RawConnection& conn, const std::string& query,
                                   const std::optional<std::string>& name = std::nullopt);

  // Sends the bind values as text parameters (absent ones as SQL NULL) and
  // returns the command's first result, checked.
  Result<PgResult> execute(RawConnection& conn, const database::DbRow& bind_values) const;
  // Only sends them: the results are the caller's to read.
  Result<void> send(RawConnection& conn, const database::DbRow& bind_values) const;

  const std::string& name() const { return name_; }

 private:
  explicit Statement(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace veltrane::pg
