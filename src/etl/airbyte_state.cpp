/*
 * Folds connector state messages into one variant that holds a single kind of state at a time.
 * track classifies a message, checks it against the kind already held, and then replaces the
 * global or legacy value or updates the list of stream messages. get_state unwraps the result
 * according to its kind. Stream entries are matched by a key built from their descriptor.
 */
#include "etl/airbyte_state.hpp"

#include "core/log/logger.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kLogTarget = "veltrane::etl::airbyte_state";
constexpr const char* kTwoKinds = "Encountered two different state types during sync";
constexpr const char* kNoStream = "Unexpected state: Stream state message did not have stream field.";

enum class Kind { Global, Stream, Legacy };

// Null for a missing key and also for a value that is not an object, so nested lookups need no
// type checks. The pointer refers into `value` and lasts only as long as that element does.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// `state_type` counts only when `type` is absent: {"type":"LEGACY","state_type":"STREAM"} is
// Legacy.
Kind kind_of(const nlohmann::json& message) {
  const nlohmann::json* kind = member(message, "type");
  if (!kind) kind = member(message, "state_type");
  if (kind && kind->is_string()) {
    const auto& text = kind->get_ref<const std::string&>();
    if (text == "GLOBAL") return Kind::Global;
    if (text == "STREAM") return Kind::Stream;
  }
  return Kind::Legacy;
}

// stream -> stream_descriptor -> name / namespace; each absent or a value.
struct StreamKey {
  std::optional<nlohmann::json> name;
  std::optional<nlohmann::json> name_space;
  // nlohmann::json compares integers and floats by value; the key tells
  // 1 and 1.0 apart.
  friend bool operator==(const StreamKey& a, const StreamKey& b) {
    return same(a.name, b.name) && same(a.name_space, b.name_space);
  }
  static bool same(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
    // Absent equals only absent. A JSON null is a value, so a missing namespace and a null one
    // make different keys.
    if (!a || !b) return !a && !b;
    return json::dump_compact(*a) == json::dump_compact(*b);
  }
};

StreamKey stream_key(const nlohmann::json& message) {
  StreamKey key;
  const nlohmann::json* stream = member(message, "stream");
  const nlohmann::json* descriptor = stream ? member(*stream, "stream_descriptor") : nullptr;
  if (descriptor) {
    if (const auto* name = member(*descriptor, "name")) key.name = *name;
    if (const auto* ns = member(*descriptor, "namespace")) key.name_space = *ns;
  }
  return key;
}

}  // namespace

void StateTracker::track(nlohmann::json message) {
  using S = StateTrackerState;
  const Kind kind = kind_of(message);
  // The offending message is discarded along with the held state, so the next one may start any
  // kind: GLOBAL, STREAM, STREAM ends with just the last message held.
  auto conflict = [this](const char* text) {
    log::error(kLogTarget, text);
    value_ = S::Empty{};
  };
  switch (kind) {
    case Kind::Global:
      if (std::holds_alternative<S::Empty>(value_) || std::holds_alternative<S::Global>(value_)) {
        value_ = S::Global{std::move(message)};
      } else {
        conflict(kTwoKinds);
      }
      return;
    case Kind::Legacy:
      if (std::holds_alternative<S::Empty>(value_) || std::holds_alternative<S::Legacy>(value_)) {
        value_ = S::Legacy{std::move(message)};
      } else {
        conflict(kTwoKinds);
      }
      return;
    case Kind::Stream: {
      if (std::holds_alternative<S::Empty>(value_)) {
        value_ = S::Streams{{std::move(message)}};
        return;
      }
      auto* streams = std::get_if<S::Streams>(&value_);
      if (!streams) {
        conflict(kTwoKinds);
        return;
      }
      if (!member(message, "stream")) {
        conflict(kNoStream);
        return;
      }
      // Taken before `message` is moved into the list. The updated stream goes to the end: with A
      // and B held, a new A leaves B, A.
      const StreamKey key = stream_key(message);
      std::vector<nlohmann::json> kept;
      kept.reserve(streams->messages.size() + 1);
      for (auto& old : streams->messages) {
        // An entry without `stream` can only be the first one stored, as later ones are checked
        // above; it is dropped here.
        if (member(old, "stream") && !(stream_key(old) == key)) kept.push_back(std::move(old));
      }
      kept.push_back(std::move(message));
      streams->messages = std::move(kept);
      return;
    }
  }
}

std::optional<nlohmann::json> StateTracker::get_state() const {
  using S = StateTrackerState;
  return std::visit(
      [](const auto& v) -> std::optional<nlohmann::json> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::Empty>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<V, S::Streams>) {
          // Stream states go back as a JSON array of the whole messages, not just their stream
          // parts.
          return nlohmann::json(v.messages);
        } else if constexpr (std::is_same_v<V, S::Global>) {
          if (const auto* global = member(v.message, "global")) return *global;
          return std::nullopt;
        } else {
          // {"data":{"cursor":5}} gives {"cursor":5}, while a bare {"cursor":5} goes back whole.
          if (const auto* data = member(v.message, "data")) return *data;
          return v.message;
        }
      },
      value_);
}

}  // namespace veltrane::etl
