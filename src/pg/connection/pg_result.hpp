// A checked libpq result: `PgResult` holds a successful one; a failed one
// becomes a `DbError` whose information (`PgErrorInformation`) reads the
// server's error fields. Checking a failed result also consumes whatever the
// command still has pending, so the connection is idle afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/once_cell.hpp"
#include "core/result.hpp"
#include "pg/connection/raw.hpp"
#include "result.hpp"

namespace veltrane::pg {

class PgErrorInformation final : public result::DatabaseErrorInformation {
 public:
  // `position_shift`: the characters the sent text had before the user's own
  // (a wrapper's), taken off the statement position.
  explicit PgErrorInformation(ResultHandle result, int32_t position_shift = 0)
      : result_(std::move(result)), position_shift_(position_shift) {}

  std::string message() const override;
  std::optional<std::string> details() const override;
  std::optional<std::string> hint() const override;
  std::optional<std::string> table_name() const override;
  std::optional<std::string> column_name() const override;
  std::optional<std::string> constraint_name() const override;
  std::optional<int32_t> statement_position() const override;
  std::optional<std::string> sqlstate() const;

 private:
  std::optional<std::string> field(int code) const;
  ResultHandle result_;
  int32_t position_shift_;
};

// The kind of a failed result: from its SQLSTATE, or ClosedConnection
// whenever the connection itself is gone.
result::DatabaseErrorKind error_kind(const std::optional<std::string>& sqlstate, bool connection_bad);

class PgResult {
 public:
  // Accepts COMMAND_OK, TUPLES_OK and SINGLE_TUPLE; anything else fails.
  // `position_shift` as PgErrorInformation takes it.
  static Result<PgResult> check(ResultHandle handle, PGconn* conn, int32_t position_shift = 0);
  // The command's next result, checked; nothing once the command is complete.
  // `done` is set at that end and at a failure (whose check has read the
  // command's rest, leaving the connection idle); once set, nothing is read.
  static Result<std::optional<PgResult>> next(RawConnection& conn, bool& done);
  // The same for `handle`, the command's next result the caller has read.
  static Result<std::optional<PgResult>> next(ResultHandle handle, RawConnection& conn, bool& done);

  PGresult* get() const { return handle_.get(); }
  size_t num_fields() const { return num_fields_; }
  size_t num_rows() const { return num_rows_; }

  // One per column, computed on first use; absent when libpq gives none.
  const std::vector<std::optional<std::string>>& column_names() const;

  bool is_null(size_t row, size_t column) const {
    return PQgetisnull(get(), static_cast<int>(row), static_cast<int>(column)) != 0;
  }
  // The value's bytes, or nothing when libpq has none.
  std::optional<std::string_view> value(size_t row, size_t column) const;

 private:
  PgResult(ResultHandle handle, size_t fields, size_t rows)
      : handle_(std::move(handle)), num_fields_(fields), num_rows_(rows) {}

  ResultHandle handle_;
  size_t num_fields_;
  size_t num_rows_;
  // Single-thread use, like the result itself.
  mutable OnceCell<std::vector<std::optional<std::string>>> column_names_;
};

}  // namespace veltrane::pg
