// Test helper: an in-memory DuckDB that reads back what our writers produce.
// Cells come back as text or nullopt (SQL NULL).
#pragma once

#include <duckdb.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrane::testing {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

class DuckDbOracle {
 public:
  DuckDbOracle() {
    if (duckdb_open(nullptr, &db_) != DuckDBSuccess) throw std::runtime_error("duckdb_open failed");
    if (duckdb_connect(db_, &con_) != DuckDBSuccess) throw std::runtime_error("duckdb_connect failed");
  }
  ~DuckDbOracle() {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  DuckDbOracle(const DuckDbOracle&) = delete;
  DuckDbOracle& operator=(const DuckDbOracle&) = delete;

  // Every row of the query's result; a failing query throws with DuckDB's message.
  Rows query(const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(con_, sql.c_str(), &result) != DuckDBSuccess) {
      std::string message = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
      duckdb_destroy_result(&result);
      throw std::runtime_error(sql + ": " + message);
    }
    Rows rows;
    const idx_t columns = duckdb_column_count(&result);
    const idx_t count = duckdb_row_count(&result);
    for (idx_t r = 0; r < count; ++r) {
      std::vector<Cell> row;
      for (idx_t c = 0; c < columns; ++c) {
        if (duckdb_value_is_null(&result, c, r)) {
          row.emplace_back(std::nullopt);
        } else {
          char* text = duckdb_value_varchar(&result, c, r);
          row.emplace_back(std::string(text));
          duckdb_free(text);
        }
      }
      rows.push_back(std::move(row));
    }
    duckdb_destroy_result(&result);
    return rows;
  }

  // The single value of a one-row, one-column query.
  Cell scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(sql + ": not a single value");
    return rows[0][0];
  }

  static std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

}  // namespace veltrane::testing
