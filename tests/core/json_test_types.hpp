// Small records shaped like the app's messages, for the reader and writer tests.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace jt {

struct KernelConfig {
  uint32_t shell_port = 0;
  std::string ip;
  // An optional field may be absent or null; the reader reports the other two as missing when they
  // are left out.
  std::optional<std::string> key;
};
// The order listed here matters: it is the order of elements when a record is read from an array,
// as in `[1,"a",null]`.
VELTRANE_JSON_RECORD(KernelConfig, shell_port, ip, key)

struct QueryResult {
  std::vector<std::vector<nlohmann::json>> rows;
  std::vector<std::string> columns;
};
VELTRANE_JSON_RECORD(QueryResult, rows, columns)

struct Started {};
struct QueryReturn {
  QueryResult data;
};
VELTRANE_JSON_RECORD(QueryReturn, data)
struct QueryToFile {
  std::optional<QueryResult> data;
};
VELTRANE_JSON_RECORD(QueryToFile, data)

struct ResponseData {
  // Alternatives pair with the variant names in json_union by position, so reordering one list
  // means reordering the other.
  std::variant<Started, QueryReturn, QueryToFile> value;
};
// The pointer is unnamed and unused; its type alone tells the json_union overloads apart.
constexpr auto json_union(ResponseData*) {
  using namespace veltrane::json;
  return internal_union<ResponseData>("ResponseData", "type", &ResponseData::value, unit_variant("WorkerStarted"),
                                      struct_variant("QueryReturn"), struct_variant("QueryToFile"));
}

struct ResponseErr {
  std::string message;
  bool is_unexpected = false;
  std::optional<std::string> stacktrace;
};
VELTRANE_JSON_RECORD(ResponseErr, message, is_unexpected, stacktrace)

struct Response {
  veltrane::Uuid id;
  veltrane::json::OkOrErr<ResponseData, ResponseErr> data;
};
VELTRANE_JSON_RECORD(Response, id, data)

struct Any {
  // Takes any JSON, which lets the nesting tests put arrays of any depth under one key.
  nlohmann::json data;
};
VELTRANE_JSON_RECORD(Any, data)

// Tagged union of newtype variants over shared payloads, and an enum of names.
struct Server {
  std::string name;
  uint16_t port = 0;
  std::optional<std::string> variant;
};
VELTRANE_JSON_RECORD(Server, name, port, variant)
struct File {
  std::string path;
};
VELTRANE_JSON_RECORD(File, path)
struct Details {
  // Server appears twice, so access has to go by index; std::get<Server> would not compile.
  std::variant<Server, Server, File> value;
};
constexpr auto json_union(Details*) {
  using namespace veltrane::json;
  return internal_union<Details>("Details", "type", &Details::value, newtype_variant("postgresql"),
                                 newtype_variant("mysql"), newtype_variant("sqlite"));
}

enum class Kind { Postgresql, Duckdb, Sqlite };
constexpr auto json_enum(Kind*) {
  return veltrane::json::names<Kind>("Kind", {{Kind::Postgresql, "postgresql"}, {Kind::Duckdb, "duckdb"},
                                              {Kind::Sqlite, "sqlite"}});
}

struct Query {
  std::string query;
  bool multiquery = false;
};
VELTRANE_JSON_RECORD(Query, query, multiquery)
struct Terminate {};
struct Request {
  std::variant<Query, Terminate> value;
};
// The JSON names come from this list, not from the C++ types: a Query is written as
// `{"QueryReturn":{...}}` and Terminate as the bare string `"Terminate"`.
constexpr auto json_union(Request*) {
  using namespace veltrane::json;
  return external_union<Request>("Request", &Request::value, struct_variant("QueryReturn"),
                                 unit_variant("Terminate"));
}

}  // namespace jt
