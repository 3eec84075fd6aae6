// The connector's side of an import: one Airbyte protocol message per line of
// its standard output, and the items of a run's record queue. A line is read
// as exactly one JSON value (only white space may follow); its `type` decides
// what the run does with it: "RECORD" and "STATE" are acted on (exact,
// case-sensitive), a "TRACE" of type "ERROR" is kept as the connector's own
// account of its failure, every other type is passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "etl/airbyte_state.hpp"

namespace veltrane::etl {

struct AirbyteMessage {
  std::string type;
};
VELTRANE_JSON_RECORD(AirbyteMessage, type)

// `emitted_at`: milliseconds since the epoch; an integer in the signed
// 64-bit range (a fraction or exponent part makes the line invalid).
struct AirbyteRecord {
  std::string stream;
  nlohmann::json data;
  int64_t emitted_at = 0;
};
VELTRANE_JSON_RECORD(AirbyteRecord, stream, data, emitted_at)

struct AirbyteRecordMessage {
  std::string type;
  AirbyteRecord record;
};
VELTRANE_JSON_RECORD(AirbyteRecordMessage, type, record)

// A TRACE message of type ERROR: what the connector says went wrong.
struct AirbyteTraceError {
  std::string message;
};
VELTRANE_JSON_RECORD(AirbyteTraceError, message)

struct AirbyteTrace {
  std::string type;
  AirbyteTraceError error;
};
VELTRANE_JSON_RECORD(AirbyteTrace, type, error)

struct AirbyteTraceMessage {
  std::string type;
  AirbyteTrace trace;
};
VELTRANE_JSON_RECORD(AirbyteTraceMessage, type, trace)

// An item of a run's queue: a record, or the `state` of a STATE message.
// Both kinds share one queue, in the order the lines arrived.
struct DestinationRecord {
  struct Record {
    AirbyteRecord record;
  };
  struct State {
    nlohmann::json state;
  };
  std::variant<Record, State> value;
};

// What one line of a connector's output means to a run.
struct PassedOver {};  // a valid message of a type the run does not act on
struct TraceError {    // a TRACE ERROR message: its `error.message`
  std::string message;
};
// A line that fails the readers: skipped. The reader's message may quote
// record content, so none is kept.
struct Unreadable {};
using ConnectorLine = std::variant<DestinationRecord, PassedOver, Unreadable, TraceError>;

ConnectorLine read_connector_line(std::string_view line);

// The message of a TRACE ERROR line; none for any other line. Cheap for
// lines that do not name the type.
std::optional<std::string> trace_error_message(std::string_view line);

}  // namespace veltrane::etl
