// Helpers for the SQLite client tests: a temporary database file and a flat
// view of a select's cells.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.hpp"
#include "support/collect_select.hpp"
#include "support/temp_dir.hpp"
#include "database/select_batches.hpp"
#include "database/sqlite_client.hpp"

namespace veltrane::database::testing {

using veltrane::testing::TempDir;

// Rows come out in batch order and then row order, so a test can compare a whole result whatever
// its batching. A result with no batches, or with only empty ones, gives an empty vector.
inline std::vector<DbRow> all_rows(const SelectBatches& result) {
  std::vector<DbRow> rows;
  for (const auto& batch : result.batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      DbRow row;
      for (const auto& column : batch->columns()) {
        // The cast is unchecked: it relies on the select delivering every column as text, integers
        // included, so a rowid of 1 is compared as "1".
        const auto& text = static_cast<const arrow::StringArray&>(*column);
        // The null test comes first because a null slot has no meaningful value. NULL becomes an
        // empty optional, which stays distinct from an empty string.
        if (text.is_null(r)) row.emplace_back(); else row.emplace_back(std::string(text.value(r)));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Keeps the batch boundaries that all_rows flattens away: batches of 2 and 1 rows give {2, 1}.
inline std::vector<int64_t> batch_sizes(const SelectBatches& result) {
  std::vector<int64_t> sizes;
  for (const auto& batch : result.batches) sizes.push_back(batch->num_rows());
  return sizes;
}

// Failure is thrown because gtest's ASSERT macros work only in functions returning void; the
// exception ends the calling test as failed.
inline SqliteClient open_client(const std::filesystem::path& file) {
  auto client = SqliteClient::connect(file.string(), std::nullopt);
  if (!client) throw std::runtime_error("connect failed: " + client.error().display());
  return std::move(*client);
}

// The SQL text goes into the exception, so a failure in a test with several selects shows which
// one broke.
inline SelectBatches must_select(SqliteClient& client, const std::string& sql, const DbRow& binds = {}) {
  auto result = veltrane::testing::collect_select(client, sql, binds);
  if (!result) throw std::runtime_error("select failed: " + result.error().display() + " for " + sql);
  return std::move(*result);
}

inline void must_exec(SqliteClient& client, const std::string& sql) {
  auto result = client.execute_batch(sql);
  if (!result) throw std::runtime_error("execute_batch failed: " + result.error().display());
}

}  // namespace veltrane::database::testing
