// Writing requests and reading replies of the Python worker, and their
// debug forms.
#include "python_manager/python_worker_messages.hpp"

#include <utility>

#include "core/debug_string.hpp"

namespace veltrane::python_manager {

// Turns request data into one line of JSON and reply lines back into typed data, and gives both a
// form fit for a log. A request goes through to_json_value and then request_line, which adds the
// id. A reply line can first be offered to read_query_return_line, which keeps a query's rows as
// text until rows_from_text turns them into cells; response_data_from_value reads a reply that is
// already a JSON value. The functions share no changing state, so each works from its arguments
// alone.
nlohmann::json to_json_value(const PythonWorkerRequestData& request) { return json::to_value(request); }

// The id goes out as text, and the reply with the same id is matched to it. A Terminate request
// gives {"data":{"type":"Terminate"},"id":"..."}.
std::string request_line(const Uuid& id, const nlohmann::json& data) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["data"] = data;
  envelope["id"] = id.to_string();
  json::Writer w(true);
  w.value(envelope);
  return w.take();
}

Result<void> rows_from_text(DuckdbQueryResultData& data) {
  if (!data.rows_text) return ok();
  auto rows = json::from_str<std::vector<std::vector<nlohmann::json>>>(*data.rows_text);
  // A failed read returns before either member changes, so the text is still there for the caller.
  if (!rows) return rows.error();
  data.rows = std::move(*rows);
  // Dropping the text keeps the rows from being held twice and makes a second call a no-op that
  // leaves `rows` alone.
  data.rows_text.reset();
  return ok();
}

std::optional<std::pair<Uuid, DuckdbQueryResultData>> read_query_return_line(std::string_view line) {
  // Any other reply is told apart before the line is read.
  if (line.find("\"QueryReturn\"") == std::string_view::npos) return std::nullopt;
  // A line that does not fit this shape, such as one with "Err" in place of "Ok", gives none
  // rather than an error, so the caller has to read it another way. The type is compared as well,
  // because a column or cell whose whole text is QueryReturn also passes the search above.
  auto read = json::from_str<QueryReturnLine>(line);
  if (!read || read->data.Ok.type != "QueryReturn") return std::nullopt;
  auto& rows = read->data.Ok.data;
  // The initializers follow the member order of DuckdbQueryResultData: `rows` stays empty and the
  // raw text lands in `rows_text`.
  DuckdbQueryResultData data{{}, std::move(rows.columns), std::move(rows.column_types), std::move(rows.rows.text)};
  return std::make_pair(read->id, std::move(data));
}

Result<PythonWorkerResponseData> response_data_from_value(const nlohmann::json& value) {
  return json::from_value<PythonWorkerResponseData>(value);
}

namespace {

// The rows of a QueryReturn when they are a list of lists, else null (the
// strict reading then reports what is wrong).
nlohmann::json* query_return_rows(nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  const auto type = value.find("type");
  if (type == value.end() || *type != "QueryReturn") return nullptr;
  const auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return nullptr;
  const auto rows = data->find("rows");
  if (rows == data->end() || !rows->is_array()) return nullptr;
  // Each row must be an array, because the caller takes it with get_ref, which throws on another
  // type. An empty list of rows passes.
  for (const auto& row : *rows)
    if (!row.is_array()) return nullptr;
  // Points into `value`, so it is usable only while that value lives and keeps its structure.
  return &*rows;
}

}  // namespace

Result<PythonWorkerResponseData> response_data_from_value(nlohmann::json&& value) {
  // Cells are kept as JSON values: read through the strict reader each would
  // be copied three times, most of a 1,000-row reply's cost.
  nlohmann::json* rows = query_return_rows(value);
  // `value` has a name and is therefore an lvalue here, so this call picks the const overload and
  // does not recurse.
  if (!rows) return response_data_from_value(value);
  // An empty array stays behind, so the strict reader still finds the "rows" member it requires
  // and checks all the rest.
  nlohmann::json taken = std::exchange(*rows, nlohmann::json::array());
  auto decoded = response_data_from_value(value);
  if (!decoded) return decoded;
  // The type was found to be "QueryReturn" above, so the decoded variant holds that alternative.
  auto& out = std::get<response::QueryReturn>(decoded->value).data.rows;
  out.reserve(taken.size());
  // A JSON array is stored as a vector of JSON values, the very type of a row, so the whole vector
  // moves without touching its cells.
  for (auto& row : taken) out.push_back(std::move(row.get_ref<nlohmann::json::array_t&>()));
  return decoded;
}

std::string_view kind_name(const PythonWorkerResponseData& data) {
  // The order must match the alternatives of PythonWorkerResponseData::value: index 2 is
  // response::QueryReturn and gives "QueryReturn". A new kind needs its name at the same position.
  static constexpr std::string_view names[] = {"WorkerStarted",     "ConnectSuccess",   "QueryReturn",
                                               "QueryToFile",       "DisconnectSuccess", "TerminateSuccess",
                                               "CancelTaskResponse", "GetQueryCacheTypeCasts", "StartKernel"};
  return names[data.value.index()];
}

namespace {

std::string debug_strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// One row with the cells 1 and null gives [[1, null]]; no rows give [].
std::string debug_rows(const std::vector<std::vector<nlohmann::json>>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += "[";
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j) out += ", ";
      out += json::dump_compact(rows[i][j]);
    }
    out += "]";
  }
  return out + "]";
}

std::string debug(const DuckdbQueryToFileResult& r) {
  return "DuckdbQueryToFileResult { columns: " + debug_strings(r.columns) +
         ", column_types: " + debug_strings(r.column_types) + " }";
}

}  // namespace

std::string debug(const KernelConfig& c) {
  return "KernelConfig { shell_port: " + std::to_string(c.shell_port) +
         ", iopub_port: " + std::to_string(c.iopub_port) + ", stdin_port: " + std::to_string(c.stdin_port) +
         ", hb_port: " + std::to_string(c.hb_port) + ", control_port: " + std::to_string(c.control_port) +
         ", ip: " + debug_quoted(c.ip) + ", transport: " + debug_quoted(c.transport) + " }";
}

std::string debug(const PythonWorkerResponseErr& e) {
  return "PythonWorkerResponseErr { message: " + debug_quoted(e.message) +
         ", is_unexpected: " + (e.is_unexpected ? "true" : "false") + ", stacktrace: " +
         debug_optional(e.stacktrace) + ", python_version: " + debug_optional(e.python_version) +
         ", python_implementation: " + debug_optional(e.python_implementation) +
         ", platform: " + debug_optional(e.platform) + " }";
}

std::string debug(const PythonWorkerResponseData& data) {
  const std::string name(kind_name(data));
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, response::QueryReturn>) {
          // Only `rows` is printed, so a result whose rows are still in `rows_text` shows an empty
          // list.
          return name + " { data: DuckdbQueryResultData { rows: " + debug_rows(v.data.rows) +
                 ", columns: " + debug_strings(v.data.columns) +
                 ", column_types: " + debug_strings(v.data.column_types) + " } }";
        } else if constexpr (std::is_same_v<V, response::QueryToFile>) {
          return name + " { data: " + (v.data ? "Some(" + debug(*v.data) + ")" : std::string("None")) + " }";
        } else if constexpr (std::is_same_v<V, response::GetQueryCacheTypeCasts>) {
          return name + " { formatted_columns: " + debug_strings(v.formatted_columns) + " }";
        } else if constexpr (std::is_same_v<V, response::StartKernel>) {
          return name + " { config: " + debug(v.config) + " }";
        } else {
          return name;
        }
      },
      data.value);
}

// An outer Err means the line could not be read; an Err inside the response is a failure that the
// worker itself reported.
std::string debug(const Result<PythonWorkerResponse>& parsed) {
  if (!parsed) return "Err(" + parsed.error().debug() + ")";
  const auto& r = *parsed;
  const std::string data = r.data.is_ok() ? "Ok(" + debug(r.data.ok()) + ")" : "Err(" + debug(r.data.err()) + ")";
  return "Ok(PythonWorkerResponse { id: " + r.id.to_string() + ", data: " + data + " })";
}

namespace {

void mask_member(nlohmann::json& v, const std::string& name) {
  if (v.is_object()) {
    for (auto& [k, child] : v.items()) {
      // The whole value is replaced, whatever its type: {"key":{"a":1}} becomes {"key":"***"}.
      // Only values change, never the set of members, so the iteration stays valid.
      if (k == name)
        child = "***";
      else
        mask_member(child, name);
    }
  } else if (v.is_array()) {
    for (auto& child : v) mask_member(child, name);
  }
}

}  // namespace

std::string mask_keys_for_log(std::string_view line) {
  if (line.find("\"key\"") == std::string_view::npos) return std::string(line);
  // The last argument turns exceptions off; text that is not JSON gives a discarded value. No
  // member can be located in such text, so none of it is shown.
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return "<line not shown: it may hold a key>";
  mask_member(value, "key");
  return json::dump_compact(value);
}

std::string mask_secrets_for_log(const nlohmann::json& data, std::string_view text) {
  if (!data.is_object() || !data.contains("variables")) return std::string(text);
  // Works on a copy, since the request itself must keep its real values.
  nlohmann::json masked = data;
  // Names stay readable and only values are hidden: {"A":"1"} becomes {"A":"***"}. Anything but an
  // object is replaced whole.
  if (masked["variables"].is_object())
    for (auto& [k, v] : masked["variables"].items()) v = "***";
  else
    masked["variables"] = "***";
  return "<request with masked values> " + json::dump_compact(masked);
}

}  // namespace veltrane::python_manager
