// The page's text of a result event's payload, written straight from a page
// of rows (a batch the page reads) instead of through a second tree of JSON
// values: the same text page_json_text gives for query_result_payload of the
// result with its cells made text (null stays null, a string is itself, any
// other value its compact JSON text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "database/query_result.hpp"

namespace veltrane::database {

// `result`'s own rows are not used.
std::string query_result_page_text(QueryResult result, const std::vector<std::vector<nlohmann::json>>& rows);
// `rows_json`: the rows as JSON text (a list of lists of cells); the result's
// total_rows and rows_to become their number. Fails on text that is no such list.
Result<std::string> query_result_page_text(QueryResult result, std::string_view rows_json);

}  // namespace veltrane::database
