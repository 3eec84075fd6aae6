#include "database/result_delivery.hpp"

#include <locale.h>
#include <wctype.h>

#include <filesystem>
#include <system_error>

#include "arrow/parquet/file_writer.hpp"
#include "arrow_json_writer.hpp"
#include "core/log/logger.hpp"
#include "database/query_result.hpp"
#include "database/result_paths.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::database {

namespace {

constexpr const char* kLogTarget = "veltrane::database::database";

// Decodes one UTF-8 sequence at text[i]; false when it is malformed.
bool next_code_point(std::string_view text, size_t& i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return false;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  out = cp;
  return true;
}

// Unicode letters and digits from the C library's UTF-8 character classes.
bool is_unicode_alphanumeric(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

Result<std::vector<std::vector<std::optional<std::string>>>> carried_rows(
    std::span<const arrow::RecordBatchPtr> batches, bool persist) {
  const auto serialize_failure = [](const Error& e) {
    return Error::generic("Internal error: Could not serialize data. (" + e.display() + ")");
  };
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (!persist) {
    auto json_rows = record_batches_to_json_list_rows(batches);
    if (!json_rows) return serialize_failure(json_rows.error());
    return rows_to_text_cells(*json_rows);
  }
  // Only the batches that reach into the first rows are converted.
  for (const auto& batch : batches) {
    if (rows.size() >= kCarriedRowsLimit) break;
    auto json_rows = record_batches_to_json_list_rows(std::span<const arrow::RecordBatchPtr>(&batch, 1));
    if (!json_rows) return serialize_failure(json_rows.error());
    for (const auto& row : *json_rows) {
      if (rows.size() >= kCarriedRowsLimit) break;
      rows.push_back(row_to_text_cells(row));
    }
  }
  return rows;
}

// The file's columns: "0", "1", ... with the first batch's types and
// nullability, no metadata.
arrow::SchemaPtr positional_schema(const arrow::Schema& first) {
  std::vector<arrow::Field> fields;
  fields.reserve(first.num_fields());
  for (size_t i = 0; i < first.num_fields(); ++i) {
    fields.push_back({std::to_string(i), first.field(i).type, first.field(i).nullable});
  }
  return std::make_shared<const arrow::Schema>(std::move(fields));
}

Result<void> write_batches(arrow::parquet::FileSink sink, std::span<const arrow::RecordBatchPtr> batches) {
  VELTRANE_TRY(writer, arrow::parquet::FileWriter::open(std::move(sink), positional_schema(*batches.front()->schema())));
  for (const auto& batch : batches) {
    auto written = writer->write_batch(*batch);
    if (!written) return Error::generic("Writing batch: " + written.error().display());
  }
  return writer->close();
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    char32_t cp = 0;
    if (!next_code_point(name, i, cp)) return false;
    const bool ok = cp == '-' || cp == '/' || cp == ':' || cp == '_' ||
                    (cp < 0x80 ? ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || (cp >= '0' && cp <= '9')
                               : is_unicode_alphanumeric(cp));
    if (!ok) return false;
  }
  return true;
}

Result<void> send_and_persist_batches(shell::AppHandle& app, std::span<const arrow::RecordBatchPtr> batches,
                                      const std::vector<ColumnInfo>& columns, bool persist,
                                      const std::string& operation_id, db::QueryResultDir dir) {
  // Rows without columns hold nothing to show or keep: the event carries none
  // (only their count) and no file is written, which the front end reads
  // from the event's empty rows and columns.
  const bool has_columns = !batches.empty() && batches.front()->schema()->num_fields() > 0;
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (has_columns) {
    VELTRANE_TRY(carried, carried_rows(batches, persist));
    rows = std::move(carried);
  }
  QueryResult result;
  result.operation_id = operation_id;
  for (const auto& batch : batches) result.total_rows += static_cast<uint64_t>(batch->num_rows());
  result.rows_from = 0;
  result.rows_to = rows.size();
  result.columns = columns;
  result.rows = std::move(rows);

  if (!is_valid_event_name(operation_id)) {
    return Error::generic("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  app.emit(operation_id, json::to_value<QueryResult, nlohmann::ordered_json>(result));

  if (!persist || batches.empty()) return ok();
  // Parquet has no form for a table without columns (DuckDB refuses such a file).
  if (!has_columns) {
    log::debug(kLogTarget, "Result has no columns: no result file written.");
    return ok();
  }
  VELTRANE_TRY(path, db::query_result_file_path(app, operation_id, dir));
  log::debug(kLogTarget, "Writing all results to file: " + path.string());
  VELTRANE_TRY(sink, arrow::parquet::FileSink::create(path));
  auto written = write_batches(std::move(sink), batches);
  if (!written) {
    // An incomplete file would read as corrupt.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return written;
  }
  log::debug(kLogTarget, "Finished writing all results to file.");
  return ok();
}

}  // namespace veltrane::database
