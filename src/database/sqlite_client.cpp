/*
 * Runs SQL on one SQLite connection and hands results on as batches of text. A select prepares a
 * statement, describes its columns, binds the values, then lets the batch reader step the rows
 * into the sink, so the statement and the bound values must stay alive until streaming ends. The
 * connection pointer is also held in a mutex-guarded state shared with the interrupt handles,
 * which closing clears before it releases the connection. Failures become errors carrying SQLite's
 * code and message, read before another call can replace them.
 */
#include "database/sqlite_client.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/string_builder.hpp"
#include "core/paths.hpp"
#include "database/batched_query_result_reader.hpp"
#include "core/utf8.hpp"

namespace veltrane::database {

namespace {

// NOMUTEX leaves the connection without a lock of its own, so the rule of one thread at a time is
// the caller's to keep.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// A statement that meets another connection's lock retries for up to five seconds before it fails
// as busy.
constexpr int kBusyTimeoutMs = 5000;

Error sqlite_failure(int code, const char* message) {
  std::optional<std::string> text;
  if (message) text = message;
  return SqliteError::failure(code, sqlite3_errstr(code), std::move(text));
}

// Call this straight after the failing call: SQLite keeps only the message of the latest one on
// the connection.
Error last_failure(sqlite3* db, int code) { return sqlite_failure(code, sqlite3_errmsg(db)); }

// A NUL byte cannot pass through SQLite's C strings; refuse the text rather
// than silently cut it.
std::optional<Error> nul_error(const std::string& text) {
  const auto pos = text.find('\0');
  if (pos == std::string::npos) return std::nullopt;
  return Error(SqliteError::other("NulError", "nul byte found in provided data at position: " + std::to_string(pos)));
}

// The shortest digits that read back as the same double (to_chars'
// scientific form), written out positionally: 1e23 is a 1 and 23 zeros, not
// the 23 digits of the double's exact value, which fixed notation would give.
std::string real_text(double value) {
  // Infinity has no exponent part, so the split at 'e' below could not handle it.
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  // The sign's length, 0 or 1, also serves as the offset where the digits start.
  std::string out = text.front() == '-' ? "-" : "";
  std::string digits;
  for (char c : text.substr(out.size(), e - out.size()))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  const char* first = text.data() + e + 1;
  // from_chars accepts a minus but no plus; left in place, the plus would leave the exponent at 0.
  if (*first == '+') ++first;
  std::from_chars(first, text.data() + text.size(), exponent);
  // Digits before the point.
  const long before = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // With `before` = exponent + 1: 1.5e-03 gives -2, so two zeros follow the point, 0.0015; 1e+23
  // gives 24 against one digit, so 23 zeros are appended; 1.2345e+02 gives 3, which splits 12345
  // into 123.45. A whole real gets no point: 2.0 reads "2".
  if (before <= 0) return out + "0." + std::string(static_cast<size_t>(-before), '0') + digits;
  if (before >= count) return out + digits + std::string(static_cast<size_t>(before - count), '0');
  return out + digits.substr(0, static_cast<size_t>(before)) + "." + digits.substr(static_cast<size_t>(before));
}

// Two hex digits per byte plus the three characters of X'': bytes 0A FF become X'0aff'. An empty
// blob, for which SQLite returns a null pointer, has size 0, so `bytes` is not read and the text
// is X''.
std::string blob_text(const unsigned char* bytes, int size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(size) * 2 + 3);
  out += "X'";
  for (int i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  out.push_back('\'');
  return out;
}

// Borrows the connection and the statement; whoever creates the reader finalizes the statement
// after the last row is read.
class BatchedSqliteReader final : public BatchedQueryResultReader<DbRow> {
 public:
  BatchedSqliteReader(sqlite3* db, sqlite3_stmt* stmt, std::vector<ColumnInfo> columns)
      : db_(db), stmt_(stmt), columns_(std::move(columns)) {}

  const std::vector<ColumnInfo>& columns() const override { return columns_; }

  Result<std::optional<DbRow>> next_row() override {
    // Stepping a finished statement would run it again from the start, so `done_` keeps the end
    // final. The statement is null when the query held only blanks or comments; that reads as an
    // empty result.
    if (done_ || stmt_ == nullptr) return std::optional<DbRow>();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      sqlite3_reset(stmt_);
      return std::optional<DbRow>();
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      // The message is taken before the reset, which is itself a call on the connection and may
      // change it.
      Error error = last_failure(db_, rc);
      sqlite3_reset(stmt_);
      return error;
    }
    DbRow row;
    row.reserve(columns_.size());
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      auto value = read_value(i);
      if (!value) return std::move(value).error();
      row.push_back(std::move(*value));
    }
    return std::optional<DbRow>(std::move(row));
  }

  // The first pass adds up the text lengths so that the builder reserves once: "ab", null, "c"
  // reserve three rows and three bytes.
  Result<arrow::ArrayPtr> collect_col(const std::vector<DbRow>& rows, size_t column) override {
    size_t bytes = 0;
    for (const auto& row : rows) {
      if (row[column]) bytes += row[column]->size();
    }
    arrow::StringBuilder builder;
    builder.reserve(rows.size(), bytes);
    for (const auto& row : rows) builder.append_optional(row[column]);
    auto array = builder.finish();
    if (!array) return std::move(array).error();
    return arrow::ArrayPtr(std::move(*array));
  }

 private:
  Result<std::optional<std::string>> read_value(int i) {
    // SQLite types each value, not each column, so the class is asked for again in every row.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        return std::optional<std::string>();
      case SQLITE_INTEGER:
        return std::optional<std::string>(std::to_string(sqlite3_column_int64(stmt_, i)));
      case SQLITE_FLOAT:
        return std::optional<std::string>(real_text(sqlite3_column_double(stmt_, i)));
      case SQLITE_TEXT: {
        // The text is fetched before its length: fetching may convert it to UTF-8, and the byte
        // count must be that of the converted form. The explicit length also keeps NUL bytes
        // inside the value.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        std::string value(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
        // SQLite stores text without checking its encoding, so invalid bytes can turn up here;
        // they fail the select.
        if (!is_valid_utf8(value)) return Error::generic("Could not read Text column: Not a valid UTF-8 string.");
        return std::optional<std::string>(std::move(value));
      }
      default: {  // SQLITE_BLOB
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
        return std::optional<std::string>(blob_text(bytes, sqlite3_column_bytes(stmt_, i)));
      }
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::vector<ColumnInfo> columns_;
  bool done_ = false;
};

// Finalizes on every way out of the select; finalizing a null statement does nothing.
struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

std::vector<ColumnInfo> column_infos(sqlite3_stmt* stmt) {
  std::vector<ColumnInfo> columns;
  const int count = stmt ? sqlite3_column_count(stmt) : 0;
  columns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ColumnInfo info;
    if (const char* name = sqlite3_column_name(stmt, i)) info.name = name;
    // Only a column taken directly from a table has a declared type; for an expression such as a +
    // 1 this is null and `type` stays absent.
    if (const char* decl = sqlite3_column_decltype(stmt, i)) info.type = decl;
    // Exactly "BLOB": other spellings are the user's own types.
    info.is_binary = info.type && *info.type == "BLOB";
    columns.push_back(std::move(info));
  }
  return columns;
}

// The values are bound where they lie, not copied: they outlive the
// statement, which ends before the select returns.
Result<void> bind_values(sqlite3* db, sqlite3_stmt* stmt, const DbRow& values) {
  // This is the highest parameter index, not the number of placeholders: a lone ?3 needs three
  // values.
  const size_t needed = stmt ? static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) : 0;
  size_t counted = 0;
  for (const auto& value : values) {
    ++counted;
    // Counting stops at the first surplus value: five values for two parameters are reported as
    // "Got 3, needed 2".
    if (counted > needed) break;
    const int index = static_cast<int>(counted);
    // The length is an int here: a longer text is beyond any length SQLite
    // takes, and is refused as SQLite refuses one over its limit.
    if (value && value->size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return sqlite_failure(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
    }
    // Everything present is bound as text, so a comparison with a number relies on the column's
    // affinity to convert it; against a bare expression, '1' does not equal 1.
    const int rc = value ? sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()),
                                             SQLITE_STATIC)
                         : sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) return last_failure(db, rc);
  }
  if (counted != needed) {
    return Error(SqliteError::other("InvalidParameterCount", "Wrong number of parameters passed to query. Got " +
                                                                 std::to_string(counted) + ", needed " +
                                                                 std::to_string(needed)));
  }
  return ok();
}

}  // namespace

void SqliteInterruptHandle::interrupt() const {
  if (!state_) return;
  // The lock is held through the interrupt, so `close` cannot release the connection in the middle
  // of it.
  std::lock_guard lock(state_->mutex);
  if (state_->db) sqlite3_interrupt(state_->db);
}

SqliteClient::SqliteClient(sqlite3* db) : db_(db), state_(std::make_shared<SqliteInterruptHandle::State>()) {
  state_->db = db;
}

// The shared state moves along, so handles given out earlier still reach the connection; the
// source keeps a null `db_`, which makes its `close` a no-op.
SqliteClient::SqliteClient(SqliteClient&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), state_(std::move(other.state_)) {}

SqliteClient& SqliteClient::operator=(SqliteClient&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

SqliteClient::~SqliteClient() { close(); }

void SqliteClient::close() {
  if (!db_) return;
  if (state_) {
    std::lock_guard lock(state_->mutex);
    // Cleared before the connection is closed, so a later interrupt finds null instead of a
    // dangling pointer.
    state_->db = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<SqliteClient> SqliteClient::connect(const std::string& path, const std::optional<std::string>& /*password*/) {
  if (auto error = nul_error(path)) return *error;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a connection, which holds the message and has to be
    // closed; it is null only when memory ran out.
    Error error = db ? last_failure(db, rc) : sqlite_failure(rc, nullptr);
    sqlite3_close_v2(db);
    return error;
  }
  // From here the client owns the connection, and an early return closes it.
  SqliteClient client(db);
  // Later errors carry the detailed code, such as 2067 for a unique violation instead of the
  // general 19.
  sqlite3_extended_result_codes(db, 1);
  const int busy = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (busy != SQLITE_OK) return last_failure(db, busy);
  return client;
}

Result<void> SqliteClient::init_vector_extensions() {
  auto vector0 = relative_command_path("vector0.so");
  if (!vector0) return std::move(vector0).error();
  // Only the directory is kept: /opt/app/vector0.so gives /opt/app, and a bare file name gives the
  // current directory.
  const auto slash = vector0->rfind('/');
  return load_vector_extensions(slash == std::string::npos ? std::string(".") : vector0->substr(0, slash));
}

Result<void> SqliteClient::load_vector_extensions(const std::string& directory) {
  int rc = sqlite3_enable_load_extension(db_, 1);
  if (rc != SQLITE_OK) return last_failure(db_, rc);

  Result<void> outcome;
  // vss0 needs the functions vector0 registers: the order is fixed.
  for (const char* name : {"vector0.so", "vss0.so"}) {
    const std::string file = directory + "/" + name;
    char* message = nullptr;
    rc = sqlite3_load_extension(db_, file.c_str(), nullptr, &message);
    if (rc != SQLITE_OK) {
      outcome = sqlite_failure(rc, message);
      sqlite3_free(message);
      // Leaves the loop rather than the method, so that loading is switched off again below after
      // a failure too.
      break;
    }
  }
  // While enabled, the switch also opens the SQL function load_extension() to queries.
  sqlite3_enable_load_extension(db_, 0);
  return outcome;
}

Result<void> SqliteClient::select(const std::string& query, const DbRow& bind_values_in, BatchSink& sink) {
  if (auto error = nul_error(query)) return *error;
  StatementGuard guard;
  // Only the first statement is prepared; the rest of the text is ignored.
  const int rc = sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()), 0, &guard.stmt, nullptr);
  if (rc != SQLITE_OK) return last_failure(db_, rc);

  auto columns = column_infos(guard.stmt);
  VELTRANE_CHECK(bind_values(db_, guard.stmt, bind_values_in));

  // Declared after the guard, the reader is destroyed first and never outlives its statement.
  BatchedSqliteReader reader(db_, guard.stmt, columns);
  return reader.stream_batches(sink, DecoderOptions{1024});
}

Result<void> SqliteClient::execute_batch(const std::string& script) {
  if (auto error = nul_error(script)) return *error;
  char* message = nullptr;
  // Execution stops at the first failing statement; what earlier ones did stays, unless the script
  // opened a transaction around them.
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = sqlite_failure(rc, message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return error;
  }
  return ok();
}

}  // namespace veltrane::database
