// QueryResultInternal: the select_internal command's answer, the whole
// result at once with each row keyed by column name. Header only, so the
// facade in the database library can build it.
#pragma once

#include <vector>

#include "arrow_json_writer.hpp"
#include "core/json/json.hpp"
#include "database/column_info.hpp"

namespace veltrane::db {

struct QueryResultInternal {
  std::vector<database::ColumnInfo> columns;  // every column, repeated names included
  // One map per row; of two columns with one name the later value is kept.
  std::vector<TextRowMap> rows;

  friend bool operator==(const QueryResultInternal&, const QueryResultInternal&) = default;
};
VELTRANE_JSON_RECORD(QueryResultInternal, columns, rows)

}  // namespace veltrane::db
