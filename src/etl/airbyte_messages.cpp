#include "etl/airbyte_messages.hpp"

#include <optional>

namespace veltrane::etl {

namespace {

template <class T>
std::optional<T> read_line_as(std::string_view line) {
  T out{};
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
  return PassedOver{};
}

}  // namespace veltrane::etl
