#include "database/postgres_client.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "arrow/string_builder.hpp"
#include "core/log/logger.hpp"
#include "core/utf8.hpp"
#include "database/batched_query_result_reader.hpp"
#include "pg/connection/builtin_type_names.hpp"
#include "pg/connection/copy_statement.hpp"
#include "pg/connection/copy_text.hpp"
#include "pg/connection/row.hpp"

namespace veltrane::database {

namespace {

constexpr const char* kLogTarget = "veltrane::database::postgres_client";

// From this many bytes a cell on average, a COPY row is viewed where libpq
// put it rather than copied into the batch being built.
constexpr size_t kViewedCellBytes = 32u << 10;

// Text batches of up to 1,024 rows (or 8 MiB of text). COPY and one-shot
// rows are built straight into the columns as they arrive, each column's
// value buffer sized from its bytes in the batch before, so it rarely grows;
// a prepared statement's rows are held as PgRow values and each column is
// collected from them (collect_col), sized once. The one-shot path's
// failures name the row (counted from the statement's first) and the column.
class BatchedPgReader {
 public:
  static constexpr size_t kBatchRows = 1024;
  enum class Errors { Prepared, OneShot };

  BatchedPgReader(const std::vector<ColumnInfo>& columns, Errors errors)
      : columns_(columns),
        errors_(errors),
        builders_(columns.size()),
        bytes_(columns.size(), 0),
        tab_at_(std::max<size_t>(columns.size(), 1)) {
    reserve();
  }

  size_t rows() const { return rows_; }
  // Of the batch being built, counted as cells are added: a wide row would
  // otherwise sum every column's builder once a row.
  size_t text_bytes() const { return text_bytes_; }

  Result<void> add_row(const pg::PgResult& piece, size_t row) {
    PGresult* result = piece.get();
    if (piece.num_fields() < columns_.size()) return missing_field(piece.num_fields());
    const int r = static_cast<int>(row);
    for (size_t c = 0; c < builders_.size(); ++c) {
      const int column = static_cast<int>(c);
      const int length = PQgetlength(result, r, column);
      if (length == 0 && PQgetisnull(result, r, column)) {
        builders_[c].append_null();
        continue;
      }
      VELTRANE_CHECK(add_text(c, std::string_view(PQgetvalue(result, r, column), static_cast<size_t>(length))));
    }
    ++rows_;
    return ok();
  }

  // One row of a COPY in its text format.
  Result<void> add_copy_row(std::string_view line) {
    // Without a backslash no cell is escaped or NULL: each goes to its
    // builder as it is, and tabs are ASCII, so one check of the line checks
    // every cell's text.
    const auto scan = pg::scan_copy_line(line, tab_at_.data(), tab_at_.size());
    if (!scan.escaped && (scan.ascii || is_valid_utf8(line))) {
      // A row of another width fails the select, and the batch it leaves
      // unfinished goes with it.
      if (scan.tabs + 1 != builders_.size()) return missing_field(scan.tabs + 1);
      hold_row(line);
      text_bytes_ += line.size() - scan.tabs;  // the cells without their tabs
      ++rows_;
      return ok();
    }
    // The rows held before this one go first.
    flush_held_rows();
    const bool unescaped = pg::split_copy_text_row(line, cells_, unescaped_);
    if (cells_.size() != builders_.size()) return missing_field(cells_.size());
    // Tabs are ASCII: when every cell is a piece of the line, one check of
    // the line checks them all.
    if (!unescaped && !is_valid_utf8(line)) return invalid_text(first_invalid_cell());
    for (size_t c = 0; c < builders_.size(); ++c) {
      if (!cells_[c]) {
        builders_[c].append_null();
      } else if (unescaped) {
        VELTRANE_CHECK(add_text(c, *cells_[c]));
      } else {
        builders_[c].append(*cells_[c]);
        text_bytes_ += cells_[c]->size();
      }
    }
    ++rows_;
    return ok();
  }

  // One COPY row as a batch of its own whose arrays view `line`, kept
  // alive by `owner`, rather than copy it: for a row as large as a batch.
  Result<arrow::RecordBatchPtr> viewed_copy_row(std::string_view line, std::shared_ptr<const char> owner) {
    // Called with no row held: the batch before was finished.
    // One pass over the large line finds its cells and, when it is ASCII,
    // checks their text too.
    const auto scan = pg::scan_copy_line(line, tab_at_.data(), tab_at_.size());
    bool unescaped = false;
    if (scan.escaped) {
      unescaped = pg::split_copy_text_row(line, cells_, unescaped_);
    } else {
      if (scan.tabs + 1 != builders_.size()) return missing_field(scan.tabs + 1);
      cells_.clear();
      size_t start = 0;
      for (size_t c = 0; c < scan.tabs; ++c) {
        cells_.emplace_back(line.substr(start, tab_at_[c] - start));
        start = tab_at_[c] + 1;
      }
      cells_.emplace_back(line.substr(start));
    }
    if (cells_.size() != builders_.size()) return missing_field(cells_.size());
    if (!unescaped && !scan.ascii && !is_valid_utf8(line)) return invalid_text(first_invalid_cell());
    std::shared_ptr<const void> keep = owner;
    if (unescaped) {
      for (size_t c = 0; c < cells_.size(); ++c) {
        if (cells_[c] && !is_valid_utf8(*cells_[c])) return invalid_text(c);
      }
      // The unescaped cells view the buffer's heap bytes, which a move keeps.
      keep = std::make_shared<std::pair<std::shared_ptr<const char>, std::string>>(std::move(owner),
                                                                                   std::exchange(unescaped_, {}));
    }
    std::vector<arrow::ArrayPtr> arrays;
    arrays.reserve(cells_.size());
    for (const auto& cell : cells_) {
      const auto size = static_cast<int32_t>(cell ? cell->size() : 0);
      arrays.push_back(std::make_shared<arrow::StringArray>(1, cell ? 0 : 1, std::vector<uint8_t>(cell ? 0 : 1, 0),
                                                            std::vector<int32_t>{0, size}, keep,
                                                            cell.value_or(std::string_view())));
    }
    ++rows_before_;
    return build_text_batch(columns_, std::move(arrays), 1);
  }

  // A prepared statement's row: held, with its result, until its batch is
  // built a column at a time (collect_col).
  void add_pg_row(pg::PgRow row) {
    const size_t fields = std::min(row.num_fields(), columns_.size());
    for (size_t c = 0; c < fields; ++c) {
      if (auto value = row.get(c)) text_bytes_ += value->size();
    }
    pg_rows_.push_back(std::move(row));
    ++rows_;
  }

  // One column of a batch's prepared rows, in row order.
  Result<arrow::ArrayPtr> collect_col(const std::vector<pg::PgRow>& rows, size_t column) {
    size_t bytes = 0;
    for (const auto& row : rows) {
      if (column >= row.num_fields()) return Error::generic("Expected field to be defined but wasn't.");
      if (auto value = row.get(column)) bytes += value->size();
    }
    arrow::StringBuilder builder;
    builder.reserve(rows.size(), bytes);
    for (const auto& row : rows) {
      const auto value = row.get(column);
      if (!value) {
        builder.append_null();
        continue;
      }
      if (!is_valid_utf8(*value)) return Error::generic("Error reading column.");
      builder.append(*value);
    }
    VELTRANE_TRY(array, builder.finish());
    return arrow::ArrayPtr(std::move(array));
  }

  Result<arrow::RecordBatchPtr> finish() {
    flush_held_rows();
    std::vector<arrow::ArrayPtr> arrays;
    arrays.reserve(builders_.size());
    const auto held = std::exchange(pg_rows_, {});
    for (size_t c = 0; c < builders_.size(); ++c) {
      if (!held.empty()) {
        VELTRANE_TRY(array, collect_col(held, c));
        arrays.push_back(std::move(array));
        continue;
      }
      VELTRANE_TRY(array, builders_[c].finish());
      bytes_[c] = array->value_data().size();
      arrays.push_back(std::move(array));
    }
    const auto rows = static_cast<int64_t>(std::exchange(rows_, 0));
    text_bytes_ = 0;
    rows_before_ += static_cast<size_t>(rows);
    reserve();
    return build_text_batch(columns_, std::move(arrays), rows);
  }

 private:
  // A plain row (no escape, checked text, the right width) is held, with
  // its cells' bounds, until a few have come; then each column takes its
  // cells of all of them in turn. Appending a row's cells across a hundred
  // columns writes to a hundred places at once, which the caches serve
  // badly; a column at a time writes each column's buffers in order.
  void hold_row(std::string_view line) {
    const auto start = static_cast<uint32_t>(held_.size());
    held_.append(line);
    // Each cell lies between two bounds: the one before the first is one
    // before the row's start, the last is the row's end.
    held_bounds_.push_back(start - 1);
    for (size_t c = 0; c + 1 < builders_.size(); ++c) held_bounds_.push_back(start + tab_at_[c]);
    held_bounds_.push_back(start + static_cast<uint32_t>(line.size()));
    if (++held_rows_ == kHeldRows || held_.size() >= kHeldBytes) flush_held_rows();
  }

  void flush_held_rows() {
    if (held_rows_ == 0) return;
    const size_t stride = builders_.size() + 1;
    const char* base = held_.data();
    const size_t size = held_.size();
    for (size_t c = 0; c < builders_.size(); ++c) {
      auto& builder = builders_[c];
      const uint32_t* bounds = held_bounds_.data() + c;
      for (size_t r = 0; r < held_rows_; ++r, bounds += stride) {
        const size_t from = bounds[0] + 1;  // wraps to 0 for a row at the start
        builder.append(std::string_view(base + from, bounds[1] - from), size - from);
      }
    }
    held_.clear();
    held_bounds_.clear();
    held_rows_ = 0;
  }

  void reserve() {
    for (size_t c = 0; c < builders_.size(); ++c) builders_[c].reserve(kBatchRows, bytes_[c] + bytes_[c] / 8);
  }

  Error missing_field(size_t fields) const {
    if (errors_ == Errors::Prepared) return Error::generic("Expected field to be defined but wasn't.");
    return Error::generic("Expected field at row " + std::to_string(rows_before_ + rows_) + ", col " +
                          std::to_string(fields) + " but wasn't defined.");
  }

  Error invalid_text(size_t column) const {
    if (errors_ == Errors::Prepared) return Error::generic("Error reading column.");
    return Error::generic("Error reading UTF-8 string at row " + std::to_string(rows_before_ + rows_) + ", col " +
                          std::to_string(column) + ".");
  }

  size_t first_invalid_cell() const {
    for (size_t c = 0; c < cells_.size(); ++c) {
      if (cells_[c] && !is_valid_utf8(*cells_[c])) return c;
    }
    return 0;
  }

  Result<void> add_text(size_t c, std::string_view value) {
    if (!is_valid_utf8(value)) return invalid_text(c);
    builders_[c].append(value);
    text_bytes_ += value.size();
    return ok();
  }

  const std::vector<ColumnInfo>& columns_;
  Errors errors_;
  std::vector<arrow::StringBuilder> builders_;
  std::vector<size_t> bytes_;
  size_t rows_ = 0;
  size_t text_bytes_ = 0;
  size_t rows_before_ = 0;  // in the batches already built
  // Where the tabs of the COPY line being added are; one more than a row
  // has, so that a wider row is seen.
  std::vector<uint32_t> tab_at_;
  // The cells of the COPY line being added, and the unescaped ones' text.
  std::vector<std::optional<std::string_view>> cells_;
  std::string unescaped_;
  // Plain rows not yet in the builders (hold_row): their lines one after
  // another, and the bounds of each row's cells.
  static constexpr size_t kHeldRows = 64;
  static constexpr size_t kHeldBytes = 32u << 10;
  std::string held_;
  std::vector<uint32_t> held_bounds_;
  size_t held_rows_ = 0;
  // The prepared path's rows of the batch being built (add_pg_row).
  std::vector<pg::PgRow> pg_rows_;
};

// A full batch of `builder` to `sink`.
Result<void> send_full_batch(BatchedPgReader& builder, BatchSink& sink) {
  if (!DecoderOptions{BatchedPgReader::kBatchRows}.batch_full(builder.rows(), builder.text_bytes())) return ok();
  VELTRANE_TRY(batch, builder.finish());
  return sink.on_batch(std::move(batch));
}

// Every row of `piece` into `builder`, each full batch to `sink`.
Result<void> add_rows(BatchedPgReader& builder, const pg::PgResult& piece, BatchSink& sink) {
  for (size_t r = 0; r < piece.num_rows(); ++r) {
    VELTRANE_CHECK(builder.add_row(piece, r));
    VELTRANE_CHECK(send_full_batch(builder, sink));
  }
  return ok();
}

Result<void> flush_rows(BatchedPgReader& builder, BatchSink& sink) {
  if (builder.rows() == 0) return ok();
  VELTRANE_TRY(batch, builder.finish());
  return sink.on_batch(std::move(batch));
}

// A COPY refused before its first row as a feature the server lacks
// (0A000) or as a syntax it does not know (42601: the query itself was
// described without fault, so only the wrapper can be at fault). Before its
// first row the COPY has not begun to run the statement.
bool refuses_copy(const Error& error) {
  const auto* db = error.get_if<result::Error>();
  const auto* failure = db ? db->get_if<result::variants::DatabaseError>() : nullptr;
  const auto* info = failure ? dynamic_cast<const pg::PgErrorInformation*>(failure->info.get()) : nullptr;
  const auto state = info ? info->sqlstate() : std::nullopt;
  return state == "0A000" || state == "42601";
}

}  // namespace

std::vector<ColumnInfo> pg_column_infos(const pg::PgResult& result) {
  const auto& names = result.column_names();
  std::vector<ColumnInfo> columns;
  columns.reserve(result.num_fields());
  for (size_t i = 0; i < result.num_fields(); ++i) {
    ColumnInfo info;
    info.name = names[i] ? *names[i] : std::to_string(i);
    const Oid oid = PQftype(result.get(), static_cast<int>(i));
    if (auto name = pg::builtin_type_name(oid)) info.type = std::string(*name);
    info.oid = oid;
    info.is_binary = false;
    columns.push_back(std::move(info));
  }
  return columns;
}

Result<PostgresClient> PostgresClient::connect(const PostgresConnectDetails& details,
                                               const std::optional<std::string>& password,
                                               const std::optional<std::string>& sslpassword,
                                               std::optional<uint16_t> tunnel_port) {
  if (tunnel_port) {
    log::debug(kLogTarget, "PostgresClient: Using SSH tunnel port " + std::to_string(*tunnel_port));
  } else {
    log::debug(kLogTarget, "PostgresClient: No tunnel, using original host/port");
  }
  pg::ConnectParams params;
  params.database = details.database;
  params.host = tunnel_port ? std::string("127.0.0.1") : details.host;
  params.port = tunnel_port ? *tunnel_port : details.port;
  params.user = details.user;
  params.password = password;
  params.sslpassword = sslpassword;
  params.sslmode = details.sslmode;
  params.sslkey = details.sslkey;
  params.sslcert = details.sslcert;
  params.sslrootcert = details.sslrootcert;
  // Never the password or the SSL password.
  log::debug(kLogTarget, "PostgresClient: Connecting to " + params.host + ":" + std::to_string(params.port) +
                             " (database: " + params.database + ", user: " + params.user + ")");
  VELTRANE_TRY(connection, pg::PgConnection::establish_with_params(params));
  return PostgresClient(std::move(connection));
}

Result<void> PostgresClient::select(const std::string& query, const DbRow& bind_values, bool no_prepared_statements,
                                    BatchSink& sink) {
  // The one-shot path sends no bind values, so they keep no query off COPY.
  const bool idle = PQtransactionStatus(connection_.raw().handle()) == PQTRANS_IDLE;
  const bool copy_allowed = copy_out_ == CopyOut::Works || (copy_out_ == CopyOut::Untried && idle);
  if ((no_prepared_statements || bind_values.empty()) && copy_allowed) {
    VELTRANE_TRY(copy, copy_road(query));
    if (copy) {
      VELTRANE_TRY(copied, stream_copy(copy->first, copy->second, no_prepared_statements, sink));
      if (copied) return ok();
    }
  }
  if (no_prepared_statements) return stream_script(query, sink);
  // Dropping the stream on any early return stops the statement on the server.
  VELTRANE_TRY(stream, connection_.stream_prepared_query(query, bind_values));
  const auto columns = pg_column_infos(stream.header());
  VELTRANE_CHECK(sink.on_columns(columns));
  BatchedPgReader builder(columns, BatchedPgReader::Errors::Prepared);
  for (;;) {
    VELTRANE_TRY(row, stream.next());
    if (!row) break;
    builder.add_pg_row(std::move(*row));
    VELTRANE_CHECK(send_full_batch(builder, sink));
  }
  return flush_rows(builder, sink);
}

Result<std::optional<std::pair<std::string, pg::PgResult>>> PostgresClient::copy_road(const std::string& query) {
  using Road = std::optional<std::pair<std::string, pg::PgResult>>;
  auto copy = pg::copy_out_statement(query);
  if (!copy) return Road();
  // Outside a transaction block a failed describe changes nothing and the
  // statement's own road reports its failure. Inside one it has aborted the
  // block, as the statement itself would have: its error is the answer.
  const bool in_block = PQtransactionStatus(connection_.raw().handle()) != PQTRANS_IDLE;
  auto described = connection_.describe_query(query);
  if (!described) {
    if (in_block) return std::move(described).error();
    return Road();
  }
  if (described->num_fields() == 0 || PQnparams(described->get()) != 0) return Road();
  return Road(std::in_place, std::move(*copy), std::move(*described));
}

Result<bool> PostgresClient::stream_copy(const std::string& copy, const pg::PgResult& described,
                                         bool one_shot_errors, BatchSink& sink) {
  const bool idle = PQtransactionStatus(connection_.raw().handle()) == PQTRANS_IDLE;
  // Dropping the stream on any early return stops the COPY on the server.
  auto opened = connection_.stream_copy_out(copy, pg::kCopyOutPrefixChars);
  if (!opened) {
    // In a transaction block the refusal has aborted the block: the
    // statement could not run now either.
    if (!idle || !refuses_copy(opened.error())) return std::move(opened).error();
    log::debug(kLogTarget, "PostgresClient: the server refuses COPY to the client: " + opened.error().display());
    // A server that has copied before refused this statement's COPY only.
    if (copy_out_ == CopyOut::Untried) copy_out_ = CopyOut::Refused;
    return false;
  }
  copy_out_ = CopyOut::Works;
  auto& stream = *opened;
  const auto columns = pg_column_infos(described);
  VELTRANE_CHECK(sink.on_columns(columns));
  BatchedPgReader builder(columns, one_shot_errors ? BatchedPgReader::Errors::OneShot : BatchedPgReader::Errors::Prepared);
  // A row that would fill a batch alone, or whose cells are large enough
  // that copying them costs more than a batch of its own: its own batch, on
  // libpq's copy of it.
  const size_t own_batch_bytes =
      std::min(DecoderOptions{}.batch_bytes, kViewedCellBytes * std::max<size_t>(columns.size(), 1));
  for (;;) {
    VELTRANE_TRY(line, stream.next());
    if (!line) break;
    if (line->size() >= own_batch_bytes) {
      VELTRANE_CHECK(flush_rows(builder, sink));
      VELTRANE_TRY(batch, builder.viewed_copy_row(*line, stream.take_line()));
      VELTRANE_CHECK(sink.on_batch(std::move(batch)));
      continue;
    }
    VELTRANE_CHECK(builder.add_copy_row(*line));
    VELTRANE_CHECK(send_full_batch(builder, sink));
  }
  VELTRANE_CHECK(flush_rows(builder, sink));
  return true;
}

Result<void> PostgresClient::stream_script(const std::string& script, BatchSink& sink) {
  // Only the last statement's rows count, and a statement is known to be the
  // last only at the script's end: each statement streams, and the sink
  // starts over when another one follows. Dropping the stream on any early
  // return stops the script on the server.
  VELTRANE_TRY(stream, connection_.stream_simple_query(script));
  std::vector<ColumnInfo> columns;
  std::optional<BatchedPgReader> builder;  // while a statement's rows arrive
  bool first_statement = true;
  for (;;) {
    VELTRANE_TRY(piece, stream.next());
    if (!piece) return ok();
    if (!builder) {
      if (!std::exchange(first_statement, false)) VELTRANE_CHECK(sink.on_restart());
      columns = pg_column_infos(*piece);
      VELTRANE_CHECK(sink.on_columns(columns));
      builder.emplace(columns, BatchedPgReader::Errors::OneShot);
    }
    VELTRANE_CHECK(add_rows(*builder, *piece, sink));
    // Any result but a single row ends its statement.
    if (PQresultStatus(piece->get()) != PGRES_SINGLE_TUPLE) {
      VELTRANE_CHECK(flush_rows(*builder, sink));
      builder.reset();
    }
  }
}

Result<pg::CancelHandle> PostgresClient::pg_get_cancel() {
  auto cancel = connection_.raw().pg_get_cancel();
  if (!cancel) return Error::generic(cancel.error().display());
  return cancel;
}

Result<void> PostgresClient::finish_query(Result<pg::CancelHandle> outcome, bool cancel) {
  if (!outcome) return ok();
  pg::CancelHandle handle = std::move(*outcome);  // freed on every path
  if (!cancel) return ok();
  char error[256] = {0};
  if (PQcancel(handle.get(), error, sizeof error) != 1) {
    error[sizeof error - 1] = '\0';
    return Error::generic(lossy_utf8(error));
  }
  return ok();
}

}  // namespace veltrane::database
