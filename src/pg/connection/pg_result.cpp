/*
 * Turns raw libpq results into either a usable result with its row and column counts, or an error
 * that carries the server's fields. Both forms of `next` pass through `check`, which on failure
 * first reads off the rest of the command and then builds the error. The failed handle moves into
 * the error information, which reads its fields on demand. The caller's `done` flag is the only
 * state kept between calls to `next`.
 */
#include "pg/connection/pg_result.hpp"

#include <charconv>
#include <cstdint>
#include <memory>

#include "core/utf8.hpp"

namespace veltrane::pg {

namespace {

using result::DatabaseErrorKind;

// A field that was not sent and one that is not valid UTF-8 both come back absent. The text is
// copied, since libpq's pointer lives only as long as the result.
std::optional<std::string> utf8_field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> PgErrorInformation::field(int code) const { return utf8_field(result_.get(), code); }

// Falls back from the primary message to libpq's whole text, and to an empty string when neither
// is valid UTF-8.
std::string PgErrorInformation::message() const {
  if (auto primary = field(PG_DIAG_MESSAGE_PRIMARY)) return *primary;
  std::string whole = PQresultErrorMessage(result_.get());
  if (is_valid_utf8(whole)) return whole;
  return {};
}

std::optional<std::string> PgErrorInformation::details() const { return field(PG_DIAG_MESSAGE_DETAIL); }
std::optional<std::string> PgErrorInformation::hint() const { return field(PG_DIAG_MESSAGE_HINT); }
std::optional<std::string> PgErrorInformation::table_name() const { return field(PG_DIAG_TABLE_NAME); }
std::optional<std::string> PgErrorInformation::column_name() const { return field(PG_DIAG_COLUMN_NAME); }
std::optional<std::string> PgErrorInformation::constraint_name() const { return field(PG_DIAG_CONSTRAINT_NAME); }
std::optional<std::string> PgErrorInformation::sqlstate() const { return field(PG_DIAG_SQLSTATE); }

// Accepts one optional sign followed by digits up to the end of the field; anything else, or a
// value outside 32 bits, gives no position.
std::optional<int32_t> PgErrorInformation::statement_position() const {
  auto text = field(PG_DIAG_STATEMENT_POSITION);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // `from_chars` takes a minus sign itself, so a second sign, as in "+-5", has to be refused here.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  if (position_shift_ > 0) {
    // A place inside the wrapper is none of the user's text.
    if (value <= position_shift_) return std::nullopt;
    // With a shift of 20, position 25 becomes 5, and 21 becomes 1, the first character of the
    // user's text.
    value -= position_shift_;
  }
  return static_cast<int32_t>(value);
}

// A lost connection outranks whatever SQLSTATE the result carries. Codes not in the table, and a
// missing code, give Unknown.
DatabaseErrorKind error_kind(const std::optional<std::string>& sqlstate, bool connection_bad) {
  if (connection_bad) return DatabaseErrorKind::ClosedConnection;
  if (!sqlstate || sqlstate->size() != 5) return DatabaseErrorKind::Unknown;
  struct Entry {
    const char* code;
    DatabaseErrorKind kind;
  };
  static constexpr Entry table[] = {
      {"23505", DatabaseErrorKind::UniqueViolation},      {"23503", DatabaseErrorKind::ForeignKeyViolation},
      {"40001", DatabaseErrorKind::SerializationFailure}, {"25006", DatabaseErrorKind::ReadOnlyTransaction},
      {"23502", DatabaseErrorKind::NotNullViolation},     {"23514", DatabaseErrorKind::CheckViolation},
      {"08000", DatabaseErrorKind::ClosedConnection},     {"08006", DatabaseErrorKind::ClosedConnection},
      {"08001", DatabaseErrorKind::ClosedConnection},     {"08004", DatabaseErrorKind::ClosedConnection},
  };
  for (const auto& entry : table) {
    if (*sqlstate == entry.code) return entry.kind;
  }
  return DatabaseErrorKind::Unknown;
}

Result<std::optional<PgResult>> PgResult::next(RawConnection& conn, bool& done) {
  if (done) return std::optional<PgResult>();
  return next(conn.get_result(), conn, done);
}

// A null handle is libpq's mark for the end of the command, not an error.
Result<std::optional<PgResult>> PgResult::next(ResultHandle handle, RawConnection& conn, bool& done) {
  if (!handle) {
    done = true;
    return std::optional<PgResult>();
  }
  auto checked = check(std::move(handle), conn.handle());
  if (!checked) {
    // The failed check has already read the command's rest, so a later call must not ask for more.
    done = true;
    return std::move(checked).error();
  }
  return std::optional<PgResult>(std::move(*checked));
}

// A null handle has the status of a fatal error in libpq and so takes the failure path. On success
// nothing further is read: the caller must still fetch the command's remaining results.
Result<PgResult> PgResult::check(ResultHandle handle, PGconn* conn, int32_t position_shift) {
  const auto status = PQresultStatus(handle.get());
  switch (status) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_SINGLE_TUPLE: {
      const auto fields = static_cast<size_t>(PQnfields(handle.get()));
      const auto rows = static_cast<size_t>(PQntuples(handle.get()));
      return PgResult(std::move(handle), fields, rows);
    }
    case PGRES_EMPTY_QUERY:
      // The command may still have its end pending (prepared path).
      drain_to_idle(conn, status);
      return Error(result::Error::database(DatabaseErrorKind::Unknown, "Received an empty query"));
    default:
      break;
  }

  // The status goes along because the failed result may itself have opened a COPY, which must be
  // ended before other results can be read.
  drain_to_idle(conn, status);
  // Asked after the drain, since a broken connection may show only while reading.
  const bool bad = PQstatus(conn) == CONNECTION_BAD;
  // A COPY status is no server error and has no error fields to read, hence the fixed text.
  if (is_copy_status(status)) {
    return Error(result::Error::database(bad ? DatabaseErrorKind::ClosedConnection : DatabaseErrorKind::Unknown,
                                   kCopyRefused));
  }
  auto info = std::make_shared<const PgErrorInformation>(std::move(handle), position_shift);
  // The kind is taken while `info` is still held; the next line moves it away.
  const auto kind = error_kind(info->sqlstate(), bad);
  return Error(result::Error::database(kind, std::shared_ptr<const result::DatabaseErrorInformation>(std::move(info))));
}

const std::vector<std::optional<std::string>>& PgResult::column_names() const {
  return column_names_.get_or_init([this] {
    std::vector<std::optional<std::string>> names;
    names.reserve(num_fields_);
    for (size_t i = 0; i < num_fields_; ++i) {
      const char* name = PQfname(get(), static_cast<int>(i));
      if (name) names.emplace_back(name); else names.emplace_back();
    }
    return names;
  });
}

// libpq gives an empty string for SQL NULL, so only `is_null` tells the two apart. The length
// comes from libpq, not from a terminator, and the view is valid only while this result lives.
std::optional<std::string_view> PgResult::value(size_t row, size_t column) const {
  const char* data = PQgetvalue(get(), static_cast<int>(row), static_cast<int>(column));
  if (!data) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(PQgetlength(get(), static_cast<int>(row), static_cast<int>(column))));
}

}  // namespace veltrane::pg
