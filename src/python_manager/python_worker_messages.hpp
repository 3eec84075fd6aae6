// The messages between the application and the Python worker: the request
// kinds the application builds, the reply kinds and records it reads, and
// the three shapes in which a reply line is read. Reading goes through the
// strict JSON reader (duplicate members, array forms, exact texts); requests
// are written compact with keys sorted at every depth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/json/raw_json.hpp"
#include "core/result.hpp"

namespace veltrane::python_manager {

struct QueryCacheTypeCastsColumnInput {
  std::string mapped_name;
  std::string type;
};
VELTRANE_JSON_RECORD(QueryCacheTypeCastsColumnInput, mapped_name, type)

namespace request {
struct Connect {
  std::string conn_id;
  std::optional<std::string> client_id;
  bool in_memory = false;
  std::optional<std::string> db_path;
  // The database's thread count, set when this connect opens it; left out
  // of the line when none.
  std::optional<int> threads;
  // The pair's requests run side by side, each on a free connection of the
  // database (the embedded connection, shared by every tab's page reads);
  // left out of the line when none.
  std::optional<bool> side_by_side;
};
constexpr auto json_record(Connect*) {
  using namespace veltrane::json;
  return record<Connect>("Connect", field("conn_id", &Connect::conn_id), field("client_id", &Connect::client_id),
                         field("in_memory", &Connect::in_memory), field("db_path", &Connect::db_path),
                         field("threads", &Connect::threads).skip_if_none(),
                         field("side_by_side", &Connect::side_by_side).skip_if_none());
}
struct QueryReturn {
  std::string conn_id;
  std::optional<std::string> client_id;
  std::string query;
  std::vector<std::optional<std::string>> bind_values;
  bool include_globals = false;
  // The rows end before the first whose cells' text would pass this many bytes.
  std::optional<uint64_t> max_text_bytes;
  // Past this many bytes of cells' text the worker holds no more rows,
  // reads the rest to their end and answers kQueryReturnTooLarge (so a
  // data-changing statement takes its whole effect); left out of the line
  // when none.
  std::optional<uint64_t> held_text_bytes;
  // The worker holds none of the rows, reading them to their end; left out
  // of the line when none.
  std::optional<bool> drop_rows;
};
constexpr auto json_record(QueryReturn*) {
  using namespace veltrane::json;
  return record<QueryReturn>("QueryReturn", field("conn_id", &QueryReturn::conn_id),
                             field("client_id", &QueryReturn::client_id), field("query", &QueryReturn::query),
                             field("bind_values", &QueryReturn::bind_values),
                             field("include_globals", &QueryReturn::include_globals),
                             field("max_text_bytes", &QueryReturn::max_text_bytes),
                             field("held_text_bytes", &QueryReturn::held_text_bytes).skip_if_none(),
                             field("drop_rows", &QueryReturn::drop_rows).skip_if_none());
}
// What the worker holds of a query's rows for its reply (QueryReturn's
// members of the same names).
struct QueryReturnRows {
  std::optional<uint64_t> max_text_bytes;
  std::optional<uint64_t> held_text_bytes;
  std::optional<bool> drop_rows;
};
struct QueryToFile {
  std::string conn_id;
  std::optional<std::string> client_id;
  std::string query;
  std::vector<std::optional<std::string>> bind_values;
  std::string outfile;
  bool include_globals = false;
};
VELTRANE_JSON_RECORD(QueryToFile, conn_id, client_id, query, bind_values, outfile, include_globals)
struct DisconnectClient {
  std::string conn_id;
  std::optional<std::string> client_id;
};
VELTRANE_JSON_RECORD(DisconnectClient, conn_id, client_id)
struct Terminate {};
VELTRANE_JSON_EMPTY_RECORD(Terminate)
struct CancelTask {
  Uuid request_to_cancel_id;
};
VELTRANE_JSON_RECORD(CancelTask, request_to_cancel_id)
struct GetQueryCacheTypeCasts {
  std::vector<QueryCacheTypeCastsColumnInput> columns;
};
VELTRANE_JSON_RECORD(GetQueryCacheTypeCasts, columns)
struct StartKernel {
  std::string python_interpreter_path;
};
VELTRANE_JSON_RECORD(StartKernel, python_interpreter_path)
}  // namespace request

struct PythonWorkerRequestData {
  std::variant<request::Connect, request::QueryReturn, request::QueryToFile, request::DisconnectClient,
               request::Terminate, request::CancelTask, request::GetQueryCacheTypeCasts, request::StartKernel>
      value;
};
constexpr auto json_union(PythonWorkerRequestData*) {
  using namespace veltrane::json;
  return internal_union<PythonWorkerRequestData>(
      "PythonWorkerRequestData", "type", &PythonWorkerRequestData::value, struct_variant("Connect"),
      struct_variant("QueryReturn"), struct_variant("QueryToFile"), struct_variant("DisconnectClient"),
      unit_variant("Terminate"), struct_variant("CancelTask"), struct_variant("GetQueryCacheTypeCasts"),
      struct_variant("StartKernel"));
}

struct DuckdbQueryResultData {
  std::vector<std::vector<nlohmann::json>> rows;
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  // Not a member of the message: the rows as the reply's JSON text, when
  // the reply line was read so (`rows` is then empty; rows_from_text).
  std::optional<std::string> rows_text;
};
VELTRANE_JSON_RECORD(DuckdbQueryResultData, rows, columns, column_types)

// Moves `data.rows_text`, when there is one, into `data.rows` as JSON values.
Result<void> rows_from_text(DuckdbQueryResultData& data);

struct DuckdbQueryToFileResult {
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
};
VELTRANE_JSON_RECORD(DuckdbQueryToFileResult, columns, column_types)

struct KernelConfig {
  uint32_t shell_port = 0;
  uint32_t iopub_port = 0;
  uint32_t stdin_port = 0;
  uint32_t hb_port = 0;
  uint32_t control_port = 0;
  std::string ip;
  std::string key;  // signs the kernel's messages: never logged
  std::string transport;
};
VELTRANE_JSON_RECORD(KernelConfig, shell_port, iopub_port, stdin_port, hb_port, control_port, ip, key, transport)

namespace response {
struct WorkerStarted {};
VELTRANE_JSON_EMPTY_RECORD(WorkerStarted)
struct ConnectSuccess {};
VELTRANE_JSON_EMPTY_RECORD(ConnectSuccess)
struct QueryReturn {
  DuckdbQueryResultData data;
};
VELTRANE_JSON_RECORD(QueryReturn, data)
struct QueryToFile {
  std::optional<DuckdbQueryToFileResult> data;
};
VELTRANE_JSON_RECORD(QueryToFile, data)
struct DisconnectSuccess {};
VELTRANE_JSON_EMPTY_RECORD(DisconnectSuccess)
struct TerminateSuccess {};
VELTRANE_JSON_EMPTY_RECORD(TerminateSuccess)
struct CancelTaskResponse {};
VELTRANE_JSON_EMPTY_RECORD(CancelTaskResponse)
struct GetQueryCacheTypeCasts {
  std::vector<std::string> formatted_columns;
};
VELTRANE_JSON_RECORD(GetQueryCacheTypeCasts, formatted_columns)
struct StartKernel {
  KernelConfig config;
};
VELTRANE_JSON_RECORD(StartKernel, config)
}  // namespace response

struct PythonWorkerResponseData {
  std::variant<response::WorkerStarted, response::ConnectSuccess, response::QueryReturn, response::QueryToFile,
               response::DisconnectSuccess, response::TerminateSuccess, response::CancelTaskResponse,
               response::GetQueryCacheTypeCasts, response::StartKernel>
      value;
};
constexpr auto json_union(PythonWorkerResponseData*) {
  using namespace veltrane::json;
  return internal_union<PythonWorkerResponseData>(
      "PythonWorkerResponseData", "type", &PythonWorkerResponseData::value, unit_variant("WorkerStarted"),
      unit_variant("ConnectSuccess"), struct_variant("QueryReturn"), struct_variant("QueryToFile"),
      unit_variant("DisconnectSuccess"), unit_variant("TerminateSuccess"), unit_variant("CancelTaskResponse"),
      struct_variant("GetQueryCacheTypeCasts"), struct_variant("StartKernel"));
}

struct PythonWorkerResponseErr {
  std::string message;
  bool is_unexpected = false;
  std::optional<std::string> stacktrace;
  std::optional<std::string> python_version;
  std::optional<std::string> python_implementation;
  std::optional<std::string> platform;
};
VELTRANE_JSON_RECORD(PythonWorkerResponseErr, message, is_unexpected, stacktrace, python_version,
                     python_implementation, platform)

// The three shapes of a reply line.
struct PythonWorkerResponseId {
  Uuid id;
};
VELTRANE_JSON_RECORD(PythonWorkerResponseId, id)
struct PythonWorkerResponseIdAndJson {
  Uuid id;
  json::OkOrErr<nlohmann::json, PythonWorkerResponseErr> data;
};
VELTRANE_JSON_RECORD(PythonWorkerResponseIdAndJson, id, data)
struct PythonWorkerResponse {
  Uuid id;
  json::OkOrErr<PythonWorkerResponseData, PythonWorkerResponseErr> data;
};
VELTRANE_JSON_RECORD(PythonWorkerResponse, id, data)

// A QueryReturn reply line with its rows kept as their JSON text: a page of
// rows reaches the page's text without becoming JSON values on the way.
struct QueryReturnRowsText {
  json::RawJson rows;
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
};
VELTRANE_JSON_RECORD(QueryReturnRowsText, rows, columns, column_types)
struct QueryReturnText {
  std::string type;
  QueryReturnRowsText data;
};
VELTRANE_JSON_RECORD(QueryReturnText, type, data)
struct QueryReturnOk {
  QueryReturnText Ok;
};
VELTRANE_JSON_RECORD(QueryReturnOk, Ok)
struct QueryReturnLine {
  Uuid id;
  QueryReturnOk data;
};
VELTRANE_JSON_RECORD(QueryReturnLine, id, data)

// The id and data of a reply line that answers a QueryReturn, its rows as
// text (DuckdbQueryResultData::rows_text); none for any other line.
std::optional<std::pair<Uuid, DuckdbQueryResultData>> read_query_return_line(std::string_view line);

// The request as a JSON value ("type" plus every member; none as null).
nlohmann::json to_json_value(const PythonWorkerRequestData& request);
// The envelope {"data", "id"} as compact text, keys sorted at every depth.
std::string request_line(const Uuid& id, const nlohmann::json& data);

// Reading the "Ok" value of a reply as one of the application's reply kinds.
Result<PythonWorkerResponseData> response_data_from_value(const nlohmann::json& value);
// The same from a value that is used up: a QueryReturn's cells are moved out
// of it instead of copied, the rest is read by the same rules.
Result<PythonWorkerResponseData> response_data_from_value(nlohmann::json&& value);
// The name of a reply kind ("QueryReturn", ...).
std::string_view kind_name(const PythonWorkerResponseData& data);

// Debug forms for log lines and diagnostics (a KernelConfig never shows its key).
std::string debug(const KernelConfig& config);
std::string debug(const PythonWorkerResponseErr& err);
std::string debug(const PythonWorkerResponseData& data);
std::string debug(const Result<PythonWorkerResponse>& parsed);

// A worker output line fit for the log: every member named "key" masked.
std::string mask_keys_for_log(std::string_view line);
// The request text fit for the log: environment variable values masked.
std::string mask_secrets_for_log(const nlohmann::json& data, std::string_view text);

}  // namespace veltrane::python_manager
