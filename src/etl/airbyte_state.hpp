// Folds a run's connector state messages into the state to hand back, so
// that the next run resumes where this one stopped. Three kinds: per-stream
// states (kept one per stream key, latest last), a global state, and legacy
// states (anything else). Mixing kinds is a connector fault: it is logged
// and the tracker starts over empty.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace veltrane::etl {

// A line of type "STATE"; `state` is the connector's state message.
struct WrappedAirbyteStateMessage {
  std::string type;
  nlohmann::json state;
};
VELTRANE_JSON_RECORD(WrappedAirbyteStateMessage, type, state)

struct StateTrackerState {
  struct Empty {};
  struct Streams {
    std::vector<nlohmann::json> messages;
  };
  struct Global {
    nlohmann::json message;
  };
  struct Legacy {
    nlohmann::json message;
  };
  using Value = std::variant<Empty, Streams, Global, Legacy>;
};

class StateTracker {
 public:
  void track(nlohmann::json message);
  // The state to hand back; none when there is none.
  std::optional<nlohmann::json> get_state() const;

  const StateTrackerState::Value& value() const { return value_; }

 private:
  StateTrackerState::Value value_ = StateTrackerState::Empty{};
};

}  // namespace veltrane::etl
