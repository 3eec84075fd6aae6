// Record batches of one result to JSON rows, in two shapes: list rows (one
// array per row, one cell per column) for result events, and object rows
// (column name -> value) for internal queries. Also the small conversions of
// JSON cells to optional text that the result paths share.
//
// Each column type has a fixed JSON form: null, booleans and integers as
// they are (UInt64 over its whole range); Float16 and Float32 to three decimal
// places (halves away from zero) and Float64 unchanged, NaN and infinities as
// null; texts as strings; binary (lowercase hex), dates, times of day,
// timestamps (ISO 8601, RFC 3339 with the offset when zoned), durations
// (ISO 8601), decimals of 128 and 256 bits (at their scale), intervals (as
// DuckDB writes them: "1 year 2 months 3 days 04:05:06.789"), unions
// ("{member=value}") and run-end encoded values (their run's value) as display
// text, a value that cannot be shown as "ERROR: " and the reason; lists as arrays; structs as
// objects (never null); maps as objects of their text keys at top level and as
// arrays of {key, value} inside lists; dictionaries as their values at top
// level, refused inside lists (after a crash report at warning level).
//
// Plain functions without state. A conversion is all or nothing: the first
// error ends it and no rows are returned. Objects are nlohmann::json objects,
// whose keys are kept in ascending byte order; a repeated key keeps the later
// value. Only the first batch's schema names the object keys and only its
// column count sets the width of list rows.
//
// One cell to optional text is the core's `json_value_to_string`
// (core/paths.hpp), included here for the callers of the text conversions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow/array.hpp"
#include "arrow/record_batch.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace veltrane {

// One JSON array per result row, in result order.
Result<std::vector<nlohmann::json>> record_batches_to_json_list_rows(std::span<const arrow::RecordBatchPtr> batches);
// One JSON object per result row; a null cell is present as null.
Result<std::vector<nlohmann::json>> record_batches_to_json_object_rows(std::span<const arrow::RecordBatchPtr> batches);

// Writes the value of slot i of `column` into cell `col_idx` of rows[i] (each
// row a JSON array wide enough), for every slot of the column.
Result<void> set_column_for_json_list_rows(std::span<nlohmann::json> rows, const arrow::Array& column, size_t col_idx);
// Sets `col_name` in the first `row_count` objects of `rows` to the values of
// `column`, replacing a value already held under that name.
Result<void> set_column_for_json_rows(std::span<nlohmann::json> rows, size_t row_count, const arrow::Array& column,
                                      const std::string& col_name);
// One JSON value per element (the rules for nested values).
Result<std::vector<nlohmann::json>> array_to_json_array(const arrow::Array& array);
// One JSON object per struct slot: each child by the top-level rules.
Result<std::vector<nlohmann::json>> struct_array_to_jsonmap_array(const arrow::StructArray& array);

// Text cells: null stays null, a string gives its text, anything else its
// compact JSON text (json_value_to_string), cell by cell.
using TextCells = std::vector<std::optional<std::string>>;
using TextRowMap = std::map<std::string, std::optional<std::string>>;

// ClickHouse's text for NULL: U+1D3A U+1D41 U+1D38 U+1D38.
inline constexpr const char* kClickhouseNullText = "\xE1\xB4\xBA\xE1\xB5\x81\xE1\xB4\xB8\xE1\xB4\xB8";

// One row (a JSON array; any other value gives no cells).
TextCells row_to_text_cells(const nlohmann::json& row);
// Every row, same shape.
std::vector<TextCells> rows_to_text_cells(std::span<const nlohmann::json> rows);
// As rows_to_text_cells, and a cell whose text is exactly ClickHouse's NULL
// text becomes null.
std::vector<TextCells> clickhouse_rows_to_text_cells(std::span<const nlohmann::json> rows);
// One JSON object to a map of its members (any other value gives no members).
TextRowMap object_row_to_text_map(const nlohmann::json& row);

}  // namespace veltrane
