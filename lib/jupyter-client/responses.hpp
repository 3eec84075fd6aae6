// Decoded kernel messages: the contents of shell replies and IOPub messages,
// the `Response` that wraps them, the decoding of a checked `WireMessage`
// (chosen by msg_type alone) and the JSON form the front end receives:
// {"Shell"|"IoPub": {"type", "header", "parent_header", "metadata", "content"}}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "jupyter-client/header.hpp"
#include "jupyter-client/metadata.hpp"
#include "jupyter-client/wire.hpp"

namespace jupyter_client {

using JsonMap = std::map<std::string, nlohmann::json>;

// ---- shell reply contents

enum class Status { Ok, Error, Abort };
constexpr auto json_enum(Status*) {
  return veltrane::json::names<Status>("Status", {{Status::Ok, "ok"}, {Status::Error, "error"}, {Status::Abort, "abort"}});
}

struct ExecuteReplyContent {
  Status status = Status::Ok;
  int64_t execution_count = 0;
  std::optional<std::vector<JsonMap>> payload;
  std::optional<JsonMap> user_expressions;
  std::optional<std::string> ename;
  std::optional<std::string> evalue;
  std::optional<std::vector<std::string>> traceback;
};
VELTRANE_JSON_RECORD(ExecuteReplyContent, status, execution_count, payload, user_expressions, ename, evalue, traceback)

struct InspectContent {
  Status status = Status::Ok;
  bool found = false;
  JsonMap data;
  JsonMap metadata;
};
VELTRANE_JSON_RECORD(InspectContent, status, found, data, metadata)

struct CompleteContent {
  Status status = Status::Ok;
  std::vector<std::string> matches;
  uint64_t cursor_start = 0;
  uint64_t cursor_end = 0;
  JsonMap metadata;
};
VELTRANE_JSON_RECORD(CompleteContent, status, matches, cursor_start, cursor_end, metadata)

struct HistoryContent {
  Status status = Status::Ok;
  std::vector<nlohmann::json> history;
};
VELTRANE_JSON_RECORD(HistoryContent, status, history)

struct ShutdownContent {
  Status status = Status::Ok;
  bool restart = false;
};
VELTRANE_JSON_RECORD(ShutdownContent, status, restart)

struct CommInfoContent {
  Status status = Status::Ok;
  std::map<std::string, std::map<std::string, std::string>> comms;
};
VELTRANE_JSON_RECORD(CommInfoContent, status, comms)

namespace is_complete {
struct Complete {};
struct Incomplete {
  std::string indent;
};
struct Invalid {};
struct Unknown {};
}  // namespace is_complete
using IsCompleteStatus = std::variant<is_complete::Complete, is_complete::Incomplete, is_complete::Invalid,
                                      is_complete::Unknown>;

// ---- kernel information

struct HelpLink {
  std::string text;
  std::string url;
};
VELTRANE_JSON_RECORD(HelpLink, text, url)

struct LanguageInfo {
  std::string name;
  std::string version;
  std::string mimetype;
  std::string file_extension;
  std::string pygments_lexer;
  nlohmann::json codemirror_mode;
  std::string nbconvert_exporter;
};
VELTRANE_JSON_RECORD(LanguageInfo, name, version, mimetype, file_extension, pygments_lexer, codemirror_mode,
                     nbconvert_exporter)

struct KernelInfoContent {
  Status status = Status::Ok;
  std::string protocol_version;
  std::string implementation;
  std::string implementation_version;
  LanguageInfo language_info;
  std::string banner;
  std::vector<HelpLink> help_links;
};
VELTRANE_JSON_RECORD(KernelInfoContent, status, protocol_version, implementation, implementation_version,
                     language_info, banner, help_links)

// ---- IOPub contents

enum class ExecutionState { Busy, Idle, Starting };
constexpr auto json_enum(ExecutionState*) {
  return veltrane::json::names<ExecutionState>(
      "ExecutionState",
      {{ExecutionState::Busy, "busy"}, {ExecutionState::Idle, "idle"}, {ExecutionState::Starting, "starting"}});
}

enum class StreamType { Stdout, Stderr };
constexpr auto json_enum(StreamType*) {
  return veltrane::json::names<StreamType>("StreamType", {{StreamType::Stdout, "stdout"}, {StreamType::Stderr, "stderr"}});
}

struct StatusContent {
  ExecutionState execution_state = ExecutionState::Idle;
};
VELTRANE_JSON_RECORD(StatusContent, execution_state)

struct ExecuteInputContent {
  std::string code;
  int64_t execution_count = 0;
};
VELTRANE_JSON_RECORD(ExecuteInputContent, code, execution_count)

struct StreamContent {
  StreamType name = StreamType::Stdout;
  std::string text;
};
VELTRANE_JSON_RECORD(StreamContent, name, text)

struct ExecuteResultContent {
  int64_t execution_count = 0;
  std::map<std::string, std::string> data;
  nlohmann::json metadata;
};
VELTRANE_JSON_RECORD(ExecuteResultContent, execution_count, data, metadata)

struct ErrorContent {
  std::string ename;
  std::string evalue;
  std::vector<std::string> traceback;
};
VELTRANE_JSON_RECORD(ErrorContent, ename, evalue, traceback)

struct ClearOutputContent {
  bool wait = false;
};
VELTRANE_JSON_RECORD(ClearOutputContent, wait)

struct DisplayDataContent {
  nlohmann::json data;
  nlohmann::json metadata;
  nlohmann::json transient;
};
VELTRANE_JSON_RECORD(DisplayDataContent, data, metadata, transient)

// ---- responses

template <class C>
struct Message {
  using content_type = C;
  Header header;
  Header parent_header;
  Metadata metadata;
  C content;
};

namespace shell {
struct KernelInfo : Message<KernelInfoContent> {};
struct Execute : Message<ExecuteReplyContent> {};
struct Inspect : Message<InspectContent> {};
struct Complete : Message<CompleteContent> {};
struct History : Message<HistoryContent> {};
struct IsComplete : Message<IsCompleteStatus> {};
struct Shutdown : Message<ShutdownContent> {};
struct CommInfo : Message<CommInfoContent> {};
}  // namespace shell
using ShellResponse = std::variant<shell::KernelInfo, shell::Execute, shell::Inspect, shell::Complete,
                                   shell::History, shell::IsComplete, shell::Shutdown, shell::CommInfo>;

namespace iopub {
struct Status : Message<StatusContent> {};
struct ExecuteInput : Message<ExecuteInputContent> {};
struct Stream : Message<StreamContent> {};
struct ExecuteResult : Message<ExecuteResultContent> {};
struct Error : Message<ErrorContent> {};
struct ClearOutput : Message<ClearOutputContent> {};
struct DisplayData : Message<DisplayDataContent> {};
struct UpdateDisplayData : Message<DisplayDataContent> {};
}  // namespace iopub
using IoPubResponse = std::variant<iopub::Status, iopub::ExecuteInput, iopub::Stream, iopub::ExecuteResult,
                                   iopub::Error, iopub::ClearOutput, iopub::DisplayData, iopub::UpdateDisplayData>;

struct Response {
  std::variant<ShellResponse, IoPubResponse> value;
  bool is_shell() const { return value.index() == 0; }
  // "KernelInfo", "Execute", ..., "Status", "Stream", ...
  const char* type_name() const;
  const Header& header() const;
  const Header& parent_header() const;
};

// A response, or none for a msg_type that is not decoded, or the failure.
using Decoded = veltrane::Result<std::optional<Response>>;

// Decodes a checked message; consumes it.
Decoded into_response(WireMessage message);

// Compact JSON text of the front end's form, and the same as a value that
// keeps the written member order all the way to the page.
std::string to_json_text(const Response& response);
nlohmann::ordered_json to_json(const Response& response);
// {"Ok": response or null} / {"Err": text}: an IOPub item as the relay emits it.
nlohmann::ordered_json item_payload(const Decoded& item);

std::string debug(const Response& response);
std::string debug(const Decoded& decoded);

// Content readers (whole content text), for tests and the decoder.
template <class C>
veltrane::Result<C> read_content(std::string_view text);
veltrane::Result<IsCompleteStatus> read_is_complete(std::string_view text);
std::string write_is_complete(const IsCompleteStatus& status);

// Rust-style UTF-8 failure text, or none when `bytes` is valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace jupyter_client
