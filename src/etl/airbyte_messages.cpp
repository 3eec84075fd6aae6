/*
 * Sorts connector output by parsing a line first for its type alone and then again as the full
 * message that type calls for.
 */
#include "etl/airbyte_messages.hpp"


namespace veltrane::etl {

namespace {

template <class T>
std::optional<T> read_line_as(std::string_view line) {
  T out{};
  // read_str gives back an error on failure, so a true result means the line was rejected.
  if (json::read_str(line, out)) return std::nullopt;
  return out;
}

}  // namespace

ConnectorLine read_connector_line(std::string_view line) {
  auto message = read_line_as<AirbyteMessage>(line);
  if (!message) return Unreadable{};
  if (message->type == "RECORD") {
    auto record = read_line_as<AirbyteRecordMessage>(line);
    if (!record) return Unreadable{};
    return DestinationRecord{DestinationRecord::Record{std::move(record->record)}};
  }
  if (message->type == "STATE") {
    auto state = read_line_as<WrappedAirbyteStateMessage>(line);
    if (!state) return Unreadable{};
    return DestinationRecord{DestinationRecord::State{std::move(state->state)}};
  }
  if (message->type == "TRACE") {
    // Other traces (stream status, estimates) are passed over.
    auto trace = read_line_as<AirbyteTraceMessage>(line);
    // A TRACE that fails this read falls through to PassedOver, whereas a malformed RECORD or
    // STATE is Unreadable.
    if (trace && trace->trace.type == "ERROR") return TraceError{std::move(trace->trace.error.message)};
  }
  return PassedOver{};
}

std::optional<std::string> trace_error_message(std::string_view line) {
  // Only a filter: a record whose data contains "TRACE" gets past it and is ruled out by the full
  // read.
  if (line.find("\"TRACE\"") == std::string_view::npos) return std::nullopt;
  auto read = read_connector_line(line);
  if (auto* trace = std::get_if<TraceError>(&read)) return std::move(trace->message);
  return std::nullopt;
}

}  // namespace veltrane::etl
