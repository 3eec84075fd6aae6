// ClickHouse string literals for text embedded in SQL sent to the embedded
// ClickHouse engine: quotes and backslashes doubled, nothing else touched.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::sql_sanitize {

// 'text' with every ' and \ doubled. Never fails.
std::string clickhouse_literal_str(std::string_view text);

}  // namespace veltrane::sql_sanitize
